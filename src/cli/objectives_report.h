/*
 * Declares the objectives report writers, one for text and one for JSON.
 */
#pragma once
#include "core/byte_writer.h"

namespace vex {

Status writeObjectivesText(ByteWriter& out);
Status writeObjectivesJson(ByteWriter& out);

}  // namespace vex
