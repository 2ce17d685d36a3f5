// source_pieces.h: one large source parsed in pieces, on several threads,
// into the tree one parse of the whole file gives.
//
// The file is cut at top-level header lines (source_outline.h) into about
// equal pieces. Each piece is parsed alone by toml++, from a buffer that
// begins with as many line breaks as lines precede the piece, so that every
// line and column it records is the file's. The pieces' trees are then
// merged in file order. A merge is accepted only where one parse of the
// whole file gives the same tree: the same keys, values and kinds, each with
// the place where it begins. Everywhere else (a piece that does not parse, a
// [table] header written in two pieces, a key that two pieces give in ways
// TOML's "define once" rules might refuse) nothing is returned, and the
// caller parses the file whole: its diagnostics are then today's, whatever
// the file holds.
//
// Why the pieces read as the whole does: a piece begins at a line start and
// is parsed from TOML's first state; if it parses alone, it ends where a
// document may end, so one parse of the whole file, having read the pieces
// before it the same way, is also at a line start outside any string, array
// or table when it reaches the next piece. The pieces differ from the whole
// only in what the tables made before a piece hold when its headers and
// keys are read: that is what the merge checks. A piece after the first
// begins with a header, so only the first holds keys of the root table.
//
// Where two pieces hold a key, the merge takes it when
//   - both hold a table, neither inline, no dotted key (a.b = 1) of the file
//     walks through it, and at most one piece has its [header]: the tables
//     are merged key by key (the place is the header's, as toml++ moves an
//     implicitly made table's place to its header), or
//   - both hold an array made by [[headers]] (tables, none inline): the
//     later piece's tables follow the earlier's;
// anything else (a value, a static array, an inline table, a table made by
// dotted keys) is refused. source_pieces_test.cpp holds the cases.
//
// Memory: each piece's tree is what the whole file's tree holds of it, so
// the peak is about the whole tree's, plus one copy of a piece's text per
// thread while it is parsed, and the outline (a record per header).
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>

#include "source_read.h"

namespace tavril::policy {

struct PieceParse {
    std::optional<toml::table> root;  // the merged tree, when the outcome is pieces
    ReadWay way = ReadWay::whole;
};

// Parses text (of the file at path) in up to pieces pieces, on as many
// threads as there are pieces and usable cores. Raises what a thread raised
// other than a parse error (out of memory).
PieceParse parse_in_pieces(std::string_view text, const std::string &path, unsigned pieces);

}  // namespace tavril::policy
