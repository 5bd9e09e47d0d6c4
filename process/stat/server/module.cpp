// iphelper-stat-server.so's entry point.

#include "process/stat/server/serve.h"

// Unpacks the caller's struct into serve()'s arguments and leaves its Error in the same struct.
extern "C" __attribute__((visibility("default"))) void iphelper_stat_serve(
    iphelper::stat::server::ServeCall* call) {
  call->result =
      iphelper::stat::server::serve(call->settings, call->read, call->listening, call->warn);
}
