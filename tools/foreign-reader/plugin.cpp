/*
 * Loads the plug-in library, looks up its CreateObject entry and creates the archive handler for
 * the requested format, setting the zip code page when one is given; every failure gives the
 * reader-unavailable code.
 */
#include "plugin.h"

#include <dlfcn.h>

#include "failure.h"

namespace foreign {
namespace {

constexpr char kUnavailable[] = "reader_unavailable";

void setZipCodePage(IInArchive& handler, uint32_t codePage) {
  ComPtr<ISetProperties> properties;
  if (handler.QueryInterface(IID_ISetProperties, properties.out()) != S_OK || !properties) fail(kUnavailable);
  const wchar_t* names[] = {L"cp"};
  PROPVARIANT value{};
  value.vt = VT_UI4;
  value.ulVal = codePage;
  if (properties->SetProperties(names, &value, 1) != S_OK) fail(kUnavailable);
}

}  // namespace

void bindPlugin(const std::string& path, uint8_t formatByte, uint32_t zipCodePage, ComPtr<IInArchive>& handler) {
  // RTLD_NOW resolves every symbol at load, so a library with unresolved symbols fails here rather
  // than in the middle of the run.
  void* library = dlopen(path.c_str(), RTLD_NOW);
  if (!library) fail(kUnavailable);
  auto createObject = reinterpret_cast<CreateObjectFunction>(dlsym(library, "CreateObject"));
  if (!createObject) fail(kUnavailable);
  const GUID classId = handlerClassId(formatByte);
  if (createObject(&classId, &IID_IInArchive, handler.out()) != S_OK || !handler) fail(kUnavailable);
  if (zipCodePage != 0) setZipCodePage(*handler.get(), zipCodePage);
}

}  // namespace foreign
