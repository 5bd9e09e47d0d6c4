#pragma once

// The consumer's own platform/error.h, first on its include path: a library
// header that took "platform/error.h" from the include path would take this
// one, and stop here.
#error "an iphelper header included the consumer's own platform/error.h"
