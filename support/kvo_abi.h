/* Helpers shared by the public headers of libkvo_io; nothing here is exported. */
#ifndef KVO_ABI_H
#define KVO_ABI_H

#include <stddef.h>

#ifdef __cplusplus
#define KVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#endif /* KVO_ABI_H */
