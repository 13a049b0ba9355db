// The member reader's inflater (see member_inflater.h).
#include "decoding/member_inflater.h"

#include <cstring>
#include <new>

#include "common/zlib_error.h"

namespace velm {
namespace {

// Allocates through PyMem_Raw, which needs no GIL, so zlib can run while other threads hold it; a
// failed allocation returns Z_NULL.
voidpf zalloc(voidpf, uInt items, uInt size) {
  void* p = PyMem_RawCalloc(items, size);
  return p ? p : Z_NULL;
}
void zfree(voidpf, voidpf address) { PyMem_RawFree(address); }

}  // namespace

MemberInflater::~MemberInflater() {
  // The stream is ended only if inflateInit2 succeeded on it.
  if (zs_ready_) inflateEnd(&zs_);
}

int MemberInflater::start(bool own, PyObject* zlib_error) {
  own_ = own;
  if (own_) {
    if (!inf_) inf_.reset(new (std::nothrow) Inflater);
    if (!inf_) {
      PyErr_NoMemory();
      return -1;
    }
    // The coder's own inflater is allocated once and reset for each new stream.
    inf_->reset();
    return 0;
  }
  // A stream that was already set up is reset and reused instead of being set up again.
  if (zs_ready_) return inflateReset(&zs_) == Z_OK ? 0 : (PyErr_NoMemory(), -1);
  std::memset(&zs_, 0, sizeof zs_);
  zs_.zalloc = zalloc;
  zs_.zfree = zfree;
  // Negative window bits select raw deflate, with no zlib header or trailer.
  const int err = inflateInit2(&zs_, -MAX_WBITS);
  if (err != Z_OK) {
    raise_decompressor_init_error(zlib_error, err, zs_.msg);
    return -1;
  }
  zs_ready_ = true;
  return 0;
}

MemberInflater::Status MemberInflater::run(const unsigned char* in, size_t in_len, unsigned char* out, size_t room,
                                           size_t* consumed, size_t* produced) {
  if (own_) {
    switch (inf_->inflate(in, in_len, out, room, consumed, produced)) {
      case Inflater::Result::kOk:
        return Status::kOk;
      case Inflater::Result::kStreamEnd:
        return Status::kEnd;
      case Inflater::Result::kError:
        // Any failure of the own inflater is reported as damaged data, so error_text gives zlib's
        // text for it.
        err_ = Z_DATA_ERROR;
        return Status::kError;
      case Inflater::Result::kNoMemory:
        return Status::kNoMemory;
    }
  }
  zs_.next_in = const_cast<Bytef*>(in);
  // avail_in and avail_out are uInt, so each call takes at most 1 GiB each way; for example, 3 GiB
  // of input is consumed over several calls.
  zs_.avail_in = static_cast<uInt>(in_len < (1u << 30) ? in_len : (1u << 30));
  zs_.next_out = out;
  zs_.avail_out = static_cast<uInt>(room < (1u << 30) ? room : (1u << 30));
  err_ = inflate(&zs_, Z_SYNC_FLUSH);
  *consumed = static_cast<size_t>(zs_.next_in - in);
  *produced = static_cast<size_t>(zs_.next_out - out);
  if (err_ == Z_STREAM_END) return Status::kEnd;
  // Z_BUF_ERROR only means no progress could be made, so it is not a failure.
  return err_ == Z_OK || err_ == Z_BUF_ERROR ? Status::kOk : Status::kError;
}

std::string MemberInflater::error_text() const {
  return zlib_error_text(err_, own_ ? inf_->message() : zs_.msg, kWhileDecompressing);
}

}  // namespace velm
