#include "platform/linux/library/iterator_loader.h"

#include <new>

#include "platform/linux/bpf/iterators.h"
#include "platform/linux/owners/iterator_finder.h"
#include "platform/linux/read/iterator_read.h"

namespace iphelper::platform::library {
namespace {

// The programs with the ways over them; the ways refer to the programs, made first.
struct Iterators {
  bpf::Iterators programs;
  const read::IteratorReader reader{programs};
  const owners::IteratorFinder finder{programs};
};

// The loader, made before any code runs (constant initialization) and never
// destroyed, as the library that uses it is not.
union NeverDestroyed {
  IteratorLoader loader;
  constexpr NeverDestroyed() : loader() {}
  ~NeverDestroyed() {}  // NOLINT(modernize-use-equals-default): the member stays
};
constinit NeverDestroyed systemLoader;

}  // namespace

LoadedWays IteratorLoader::load() const noexcept {
  try {
    auto made = std::make_shared<Iterators>();
    if (Error err = made->programs.load()) {
      LoadedWays refused;
      refused.err = err;
      return refused;
    }
    const bpf::Qualification& q = made->programs.qualification();
    LoadedWays loaded;
    loaded.reader = &made->reader;
    loaded.finder = &made->finder;
    loaded.tcpTables = q.tcpTables;
    loaded.udpTables = q.udpTables;
    loaded.owners = q.owners;
    loaded.keep = std::move(made);
    return loaded;
  } catch (const std::bad_alloc&) {
    LoadedWays refused;
    refused.err = Error("kernel iterators: no memory for the load");
    return refused;
  }
}

const WayLoader& iteratorLoader() noexcept { return systemLoader.loader; }

}  // namespace iphelper::platform::library
