// Whether the gzip writer compresses with the native compressor (deflate.h)
// or with the host's zlib. The native one is used only where it makes the
// host's bytes: under the zlib version it was made to reproduce, and when
// probe texts deflated by both at import agree. VELM_CODER_DEFLATE=zlib in
// the environment at import keeps the host's zlib.
#pragma once
#include "common/ref.h"

namespace velm {

// The choice for streams opened from now on.
bool native_deflate_enabled();

// How many cores a write stream uses inside an encode call: the
// environment's VELM_CODER_THREADS when it holds a whole number from 1 to
// 64, else the cores this process may run on, at most 8. With more than one,
// that many less one worker threads search ahead for the native compressor.
int writer_threads();

// Decides the choice (once per process; later calls only add the attributes)
// and adds the private test hooks to the writer type's dict `type_dict`:
//   _deflate9(items) -> bytes: a native raw deflate stream driven like
//       zlib.compressobj(9, DEFLATED, -15, 8, 0): a bytes-like item is
//       compress(item), an int is flush(item);
//   _native_deflate(flag=None) -> bool: the choice, set to `flag` when given
//       (the previous value is returned).
// Returns 0, or -1 with an exception set.
int deflate_select_ready(PyObject* type_dict);

}  // namespace velm
