// A gzip member's raw deflate data inflated in calls of zlib's inflate()
// with Z_SYNC_FLUSH: all the input given in and `room` bytes of output out,
// the output of a failing call kept (the member reader hands the text
// before the damage on). The coder's own inflater where the host's zlib is
// one whose calls it reproduces (the same output, input consumed and
// failures, call for call), else zlib. Calls need no GIL.
#pragma once
#include <Python.h>
#include <zlib.h>

#include <cstddef>
#include <memory>
#include <string>

#include "decoding/inflate.h"

namespace velm {

class MemberInflater {
 public:
  enum class Status { kOk, kEnd, kError, kNoMemory };

  MemberInflater() = default;
  MemberInflater(const MemberInflater&) = delete;
  MemberInflater& operator=(const MemberInflater&) = delete;
  ~MemberInflater();

  // Ready for a new stream, with the coder's own inflater or zlib. 0, or -1
  // with the exception set (as zlib.decompressobj() raises it, `zlib_error`
  // being the zlib module's error).
  int start(bool own, PyObject* zlib_error);

  // One call: sets the input consumed and the output made, which a failing
  // call keeps too (kError). kNoMemory: nothing was done.
  Status run(const unsigned char* in, size_t in_len, unsigned char* out, size_t room, size_t* consumed,
             size_t* produced);

  // The zlib.error's text for the failed call.
  std::string error_text() const;

 private:
  bool own_ = false;
  std::unique_ptr<Inflater> inf_;
  z_stream zs_;
  bool zs_ready_ = false;
  int err_ = Z_OK;
};

}  // namespace velm
