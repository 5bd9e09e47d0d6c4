#pragma once

// IPHELPER_EXPORT marks the library's public names. A shared build hides
// every other name, so that its callers see the public interface alone. On
// Windows a DLL (IPHELPER_SHARED) exports the names while it is built
// (IPHELPER_BUILDING) and its callers import them; a static library needs no
// mark there.

#if defined(_WIN32) && defined(IPHELPER_SHARED) && defined(IPHELPER_BUILDING)
#define IPHELPER_EXPORT __declspec(dllexport)
#elif defined(_WIN32) && defined(IPHELPER_SHARED)
#define IPHELPER_EXPORT __declspec(dllimport)
#elif defined(_WIN32)
#define IPHELPER_EXPORT
#else
#define IPHELPER_EXPORT __attribute__((visibility("default")))
#endif
