// iphelper-list: the machine's TCP and UDP endpoints, IPv4 and IPv6, one line
// each. Arguments are ignored.

#include "platform/output.h"
#include "process/iphelper/test/listing.h"

namespace {

class StandardStream final : public iphelper::TextSink {
 public:
  explicit StandardStream(int fd) : fd_(fd) {}
  void write(std::string_view text) override { iphelper::platform::writeStandardStream(fd_, text); }

 private:
  int fd_;
};

}  // namespace

int main() {
  iphelper::platform::prepareStandardStreams();
  StandardStream out(1), err(2);
  return iphelper::runListing(iphelper::New(), out, err);
}
