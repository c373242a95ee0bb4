#pragma once
// Loading the 7-Zip plug-in and creating a format's archive handler.
#include <cstdint>
#include <string>

#include "com.h"
#include "com_ptr.h"

namespace foreign {

// The library stays loaded until the process ends.  `zipCodePage` is set on
// zip handlers only (0 for other formats).  Fails with "reader_unavailable".
void bindPlugin(const std::string& path, uint8_t formatByte, uint32_t zipCodePage, ComPtr<IInArchive>& handler);

}  // namespace foreign
