#pragma once

// Allocators handed to ngtcp2 and nghttp3 for every connection.

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

namespace hy2 {

// Null where the platform has nothing better than the libraries' defaults.
const ngtcp2_mem* QuicMemory();
const nghttp3_mem* Http3Memory();

}  // namespace hy2
