// The UTF-8 block reader: text from a byte stream, 4096 bytes at a time,
// never cut inside a character.
#pragma once
#include <memory>
#include <string>

#include "common/module_state.h"
#include "decoding/byte_source.h"

namespace velm {

constexpr size_t kBlockSize = 4096;

// Takes one value of a fresh block reader: reads blocks from `src`,
// appending them to `out`, until what was read decodes whole.
// Returns 1 with the text's UTF-8 bytes appended to `out` and its length in
// characters in *chars; 0 at the end of the input; -1 with an exception set
// (a read error, or the host's UnicodeDecodeError for bytes that cannot
// decode, raised as soon as reading on cannot help). On 0 and -1, `out` is
// left as it was.
int read_block_text(ByteSource& src, std::string& out, size_t* chars);

// A byte source over any Python object with read(size) (and seek, for the
// record parser).
std::unique_ptr<ByteSource> python_source(const ModuleState& st, PyObject* file_obj);

}  // namespace velm
