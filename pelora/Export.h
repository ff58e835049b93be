// PELORA_API marks the classes that libpelora exports. The library is built with hidden
// visibility, so everything else stays internal to it. The macro is written by hand rather
// than generated so that the sources also compile directly with `-I<root> -pthread`.
#ifndef PELORA_EXPORT_H_
#define PELORA_EXPORT_H_

#if defined(PELORA_STATIC_DEFINE)
#define PELORA_API
#elif defined(_WIN32)
#if defined(pelora_EXPORTS)
#define PELORA_API __declspec(dllexport)
#else
#define PELORA_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define PELORA_API __attribute__((visibility("default")))
#else
#define PELORA_API
#endif

#endif  // PELORA_EXPORT_H_
