// The member reader: every gzip member of a caller's file, one after the
// other, each read once. It tells where each member begins and ends in the
// file, whether its CRC-32 and length hold, and, asked to salvage, finds
// the next member after a damaged one. Its text goes to the record parser
// of a new coder per member, so that each segment is parsed as
// parse_content parses a file holding that member alone.
//
// From Python it is the type bound as __segments__ in the coder module,
// used by velm_coder.read_segments:
//   r = __segments__(file_obj, salvage)
//   r.next_member()   -> (offset, skipped) of the next member, or None at
//                        the end; reads the member before it to its end
//   r.documents(coder) -> the documents of the current member, a generator
//                        as parse_content's
//   r.finish()        -> reads the current member to its end; its status
//                        (end, damaged, text_size, intact, fault, first,
//                        last, headerless); a damaged member's end is where
//                        its data stopped being readable
//   r.trailing, r.bytes_read
//
// and, as class methods, the command line's native steps:
//   write_lines(documents, write, tick)  documents as JSON Lines (cat)
//   append_all(coder, documents, file_obj, tick)
//                                       append_content for each, the stream
//                                       compressing in its own thread (pack)
//   scan_objects(text, pos, array)      the whole JSON objects that follow
//                                       in a buffer of input (pack)
#pragma once
#include "common/module_state.h"

namespace velm {

// Makes the member reader type of the module `module` (into its state).
int member_reader_type_ready(PyObject* module);

}  // namespace velm
