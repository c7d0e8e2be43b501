#pragma once
#include "packet/index.h"

namespace ombra {

/// Compares two keys byte by byte (unsigned) up to a common SOH, LF, CR or
/// NUL: -1, 0 or +1.
int compare_key(const unsigned char* a, const unsigned char* b);

/// As compare_key with ASCII letters folded to upper case.
int compare_key_nocase(const unsigned char* a, const unsigned char* b);

/// Orders two buffered messages by area, subject, date, then the text after
/// the first ".MSGID" of their texts.
int compare_messages(const unsigned char* buffer, const IndexEntry& p, const IndexEntry& q);

/// Sorts the load by compare_messages; a load of fewer than three messages
/// keeps its reading order.
void sort_index(const unsigned char* buffer, MessageIndex& index);

}  // namespace ombra
