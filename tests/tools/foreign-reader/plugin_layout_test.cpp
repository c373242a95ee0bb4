// The method tables of the plug-in's handlers hold their methods in the slots
// that the reader's interface declarations assume.
#include <dlfcn.h>
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "../../../tools/foreign-reader/com.h"
#include "reader_harness.h"

namespace foreign_test {
namespace {

// The demangled name of the function in `slot` of an object's table, without
// its class and parameters ("Open", "GetRawProp", ...).
std::string slotName(void* object, int slot) {
  // The first pointer-sized word of a polymorphic object points to its method table, and `slot`
  // indexes that table.
  void** table = *static_cast<void***>(object);
  Dl_info info{};
  // dladdr maps the function address to the nearest exported symbol; "?" means no symbol was
  // found.
  if (!dladdr(table[slot], &info) || !info.dli_sname) return "?";
  int status = 0;
  // __cxa_demangle returns a buffer allocated with malloc, which std::free releases. If demangling
  // fails, the raw symbol name is used.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  std::string name = demangled ? demangled.get() : info.dli_sname;
  // Cuts the parameter list and then any qualifiers, turning "ns::Handler::Open(...)" into "Open".
  name = name.substr(0, name.find('('));
  return name.substr(name.rfind(':') + 1);
}

TEST(ForeignReaderPluginLayout, HandlerTablesMatchTheDeclarations) {
  void* library = dlopen(kPlugin, RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  auto createObject = reinterpret_cast<foreign::CreateObjectFunction>(dlsym(library, "CreateObject"));
  ASSERT_NE(createObject, nullptr);
  const std::vector<std::string> archiveSlots = {"QueryInterface", "AddRef",  "Release",
                                                 "Open",           "Close",   "GetNumberOfItems",
                                                 "GetProperty",    "Extract", "GetArchiveProperty"};
  // Each byte is turned into a handler class id; the checks run once per handler.
  for (uint8_t format : {0x07, 0x01, 0x03, 0xCC}) {
    SCOPED_TRACE(static_cast<int>(format));
    const foreign::GUID classId = foreign::handlerClassId(format);
    void* handler = nullptr;
    // The first three slots are the IUnknown methods, and the IInArchive methods follow in
    // declared order.
    ASSERT_EQ(createObject(&classId, &foreign::IID_IInArchive, &handler), foreign::S_OK);
    for (size_t slot = 0; slot < archiveSlots.size(); ++slot)
      EXPECT_EQ(slotName(handler, static_cast<int>(slot)), archiveSlots[slot]) << slot;
    auto* archive = static_cast<foreign::IInArchive*>(handler);
    void* raw = nullptr;
    // The optional interfaces are checked only when the handler provides them. Their own methods
    // start at slot 3, after the IUnknown methods. Release returns the reference that a successful
    // QueryInterface adds.
    if (archive->QueryInterface(foreign::IID_IArchiveGetRawProps, &raw) == foreign::S_OK) {
      EXPECT_EQ(slotName(raw, 3), "GetParent");
      EXPECT_EQ(slotName(raw, 4), "GetRawProp");
      static_cast<foreign::IUnknown*>(raw)->Release();
    }
    void* properties = nullptr;
    if (archive->QueryInterface(foreign::IID_ISetProperties, &properties) == foreign::S_OK) {
      EXPECT_EQ(slotName(properties, 3), "SetProperties");
      static_cast<foreign::IUnknown*>(properties)->Release();
    }
    archive->Release();
  }
}

}  // namespace
}  // namespace foreign_test
