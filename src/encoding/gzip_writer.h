// The write stream of a segment: one gzip member written to a caller's file
// object, byte for byte what the host's gzip.GzipFile(mode="wb", fileobj=f)
// writes for the same data (deflate level 9, raw deflate with a 32 KiB window,
// memLevel 8, default strategy): through the native compressor (deflate.h)
// where the host's zlib is one it reproduces, else through the system zlib
// (deflate_select.h). With more than one core, worker threads search full
// batches ahead for the native compressor (writer_threads()).
//
// The stream batches its input; each full batch is deflated at once in the
// calling thread, with the GIL released, so streams written from different
// threads compress in parallel; inside an encode call, and in any write when
// workers search ahead, by a thread of the stream's own (see
// gzip_writer_begin_pipeline), which then lives until the stream is flushed
// or closed, or the encode call ends; a fork waits for it to finish the
// batches it holds. Should its deflate fail, it stops, the caller compresses
// the rest, and the stream's next call raises the failure before taking
// anything in. Compressed output reaches
// the file object when enough of it has accumulated, when the stream is
// flushed and when it is closed. Every operation takes the stream's own lock, so one stream used
// from several threads never corrupts memory and every write goes in whole.
#pragma once
#include <cstddef>

#include "common/module_state.h"

namespace velm {

// Opens a stream over `file_obj` and writes the member header to it, as
// GzipFile(mode="wb", fileobj=file_obj) does: FNAME from the object's `name`,
// MTIME the current time. Returns a new reference, or null with the error of
// the host or of the file object set.
PyObject* gzip_writer_open(ModuleState& st, PyObject* file_obj);

// True when `obj` is a stream made by gzip_writer_open for the module of `st`.
bool is_gzip_writer(const ModuleState& st, PyObject* obj);

// Writes `n` bytes into the stream as one piece. Returns 0, or -1 with an
// exception set (ValueError("I/O operation on closed file") once closed).
int gzip_writer_write(PyObject* stream, const char* data, size_t n);

// From begin to end, full batches are compressed by a thread of the stream's
// own while the caller goes on; the file object still receives the same calls,
// all from the caller's thread. end waits for that thread, hands on the
// output, and stops it. Returns 0, or -1 with the file object's error set.
void gzip_writer_begin_pipeline(PyObject* stream);
int gzip_writer_end_pipeline(PyObject* stream);

// Finishes the member (rest of the compressed data and the trailer) and drops
// the file object; a closed stream is left as it is. Returns 0 or -1.
int gzip_writer_close(PyObject* stream);

// Makes the stream type of the module `module` (into its state).
int gzip_writer_type_ready(PyObject* module);

}  // namespace velm
