// Windows reports no destroyed sockets: polling the tables is all there is.

#include "platform/socket_closes.h"

namespace iphelper::platform {

OpenedCloses openSocketCloses() {
  return {nullptr, Error("this system does not report closing sockets")};
}

}  // namespace iphelper::platform
