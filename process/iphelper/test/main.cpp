// iphelper-list: the machine's TCP and UDP endpoints, IPv4 and IPv6, one line
// each. Arguments are ignored.

#include "platform/output.h"
#include "process/iphelper/test/listing.h"

namespace {

// The listing has no status for a failed write: it drops the result.
class StandardStream final : public iphelper::TextSink {
 public:
  explicit StandardStream(int fd) : stream_(fd) {}
  void write(std::string_view text) override { (void)stream_.write(text); }

 private:
  iphelper::platform::StandardStream stream_;
};

}  // namespace

int main() {
  StandardStream out(1), err(2);
  iphelper::platform::prepareStandardStreams();
  return iphelper::runListing(iphelper::New(), out, err);
}
