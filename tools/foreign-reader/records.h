#pragma once
// The records on standard output: B, H, P and R text lines, D data frames and
// E end-of-member bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "member.h"

namespace foreign {

// Appends text as a JSON string: control bytes as \u00XX, quote and
// backslash escaped, every other byte unchanged (callers validate UTF-8).
void json_string(std::string& out, std::string_view text);

// Every writer answers false when the bytes could not be handed on.
bool writeBudgetRecord(std::string_view budgetText);
bool header(uint32_t index, const StreamMember& member);
bool writeDataFrames(const void* data, size_t size);
bool writeEndOfMember();
bool writePasswordRequest();

// Writes the R record (failureCode null on success), flushes standard output
// and gives the exit status.
int terminal(const char* failureCode, std::string_view container, uint32_t finished, uint64_t decodedBytes);

bool outputInError();

}  // namespace foreign
