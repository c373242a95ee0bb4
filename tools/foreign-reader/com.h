#pragma once
// The binary interface shared with the 7-Zip archive plug-in: COM-style
// objects whose first word points at a table of methods, 32-bit result codes,
// BSTR strings and PROPVARIANT values.
//
// Every interface below is an abstract struct with single inheritance, so the
// compiler lays its table out as the plug-in expects: the three IUnknown
// methods first, then the base interface's methods, then its own, each in
// declaration order.  The interfaces that the reader only calls declare just
// the leading methods it needs; nothing is ever placed after them.  Probing
// the plug-in's tables with dladdr confirmed these orders (see
// tests/tools/foreign-reader/plugin_layout_test.cpp).
#include <cstdint>
#include <cstring>

namespace foreign {

using HRESULT = int32_t;
using PROPID = uint32_t;
using BSTR = wchar_t*;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);

constexpr uint16_t VT_EMPTY = 0;
constexpr uint16_t VT_BSTR = 8;
constexpr uint16_t VT_BOOL = 11;
constexpr uint16_t VT_UI4 = 19;
constexpr uint16_t VT_UI8 = 21;
constexpr uint16_t VT_FILETIME = 64;

struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

inline bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// All of the plug-in's identifiers share this prefix; only the last eight
// bytes differ.
constexpr GUID pluginGuid(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5) {
  return GUID{0x23170F69, 0x40C1, 0x278A, {b0, b1, b2, b3, b4, b5, 0x00, 0x00}};
}
constexpr GUID interfaceId(uint8_t group, uint8_t id) { return pluginGuid(0, 0, 0, group, 0, id); }

constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID IID_IProgress = interfaceId(0x00, 0x05);
constexpr GUID IID_ISequentialInStream = interfaceId(0x03, 0x01);
constexpr GUID IID_ISequentialOutStream = interfaceId(0x03, 0x02);
constexpr GUID IID_IInStream = interfaceId(0x03, 0x03);
constexpr GUID IID_ICryptoGetTextPassword = interfaceId(0x05, 0x10);
constexpr GUID IID_ISetProperties = interfaceId(0x06, 0x03);
constexpr GUID IID_IArchiveOpenCallback = interfaceId(0x06, 0x10);
constexpr GUID IID_IArchiveExtractCallback = interfaceId(0x06, 0x20);
constexpr GUID IID_IArchiveOpenVolumeCallback = interfaceId(0x06, 0x30);
constexpr GUID IID_IInArchive = interfaceId(0x06, 0x60);
constexpr GUID IID_IArchiveGetRawProps = interfaceId(0x06, 0x70);

// Handler class of a format: 07 7z, 01 zip, 03 rar, CC rar5.
constexpr GUID handlerClassId(uint8_t formatByte) { return pluginGuid(0x10, 0x00, 0x00, 0x01, 0x10, formatByte); }

struct FILETIME {
  uint32_t low;
  uint32_t high;
};

// 16 bytes: the type, three reserved words (the first two carry the precision
// and the extra nanoseconds of a file time), then an 8-byte value.
struct PROPVARIANT {
  uint16_t vt;
  uint16_t reserved1;
  uint16_t reserved2;
  uint16_t reserved3;
  union {
    BSTR bstrVal;
    uint32_t ulVal;
    uint64_t uhVal;
    int16_t boolVal;
    FILETIME filetime;
  };
};
static_assert(sizeof(PROPVARIANT) == 16);
static_assert(sizeof(wchar_t) == 4);

// Item and archive property identifiers.
enum : PROPID {
  kpidPath = 3,
  kpidName = 4,
  kpidIsDir = 6,
  kpidSize = 7,
  kpidAttrib = 9,
  kpidMTime = 12,
  kpidIsAnti = 21,
  kpidPosixAttrib = 53,
  kpidSymLink = 54,
  kpidNtSecure = 62,
  kpidIsAltStream = 63,
  kpidIsAux = 64,
  kpidIsDeleted = 65,
  kpidErrorFlags = 71,
  kpidWarningFlags = 72,
  kpidHardLink = 90,
  kpidCopyLink = 95,
};

// The destructor is protected and not virtual: objects are destroyed only by
// their own Release, and a virtual destructor would add slots to every table.
struct IUnknown {
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct ISequentialInStream : IUnknown {
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) = 0;

 protected:
  ~ISequentialInStream() = default;
};

struct IInStream : ISequentialInStream {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) = 0;

 protected:
  ~IInStream() = default;
};

struct ISequentialOutStream : IUnknown {
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) = 0;

 protected:
  ~ISequentialOutStream() = default;
};

struct IProgress : IUnknown {
  virtual HRESULT SetTotal(uint64_t total) = 0;
  virtual HRESULT SetCompleted(const uint64_t* completed) = 0;

 protected:
  ~IProgress() = default;
};

struct IArchiveOpenCallback : IUnknown {
  virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
  virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;

 protected:
  ~IArchiveOpenCallback() = default;
};

struct IArchiveOpenVolumeCallback : IUnknown {
  virtual HRESULT GetProperty(PROPID id, PROPVARIANT* value) = 0;
  virtual HRESULT GetStream(const wchar_t* name, IInStream** stream) = 0;

 protected:
  ~IArchiveOpenVolumeCallback() = default;
};

struct ICryptoGetTextPassword : IUnknown {
  virtual HRESULT CryptoGetTextPassword(BSTR* password) = 0;

 protected:
  ~ICryptoGetTextPassword() = default;
};

// Ask modes and operation results of the extraction callback.
constexpr int32_t kAskExtract = 0;
constexpr int32_t kResultOk = 0;
constexpr int32_t kResultUnsupportedMethod = 1;

struct IArchiveExtractCallback : IProgress {
  virtual HRESULT GetStream(uint32_t index, ISequentialOutStream** sink, int32_t askMode) = 0;
  virtual HRESULT PrepareOperation(int32_t askMode) = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;

 protected:
  ~IArchiveExtractCallback() = default;
};

// Called only; the table goes on with methods the reader never uses.
struct IInArchive : IUnknown {
  virtual HRESULT Open(IInStream* stream, const uint64_t* maxCheckStartPosition, IArchiveOpenCallback* callback) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT GetNumberOfItems(uint32_t* count) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) = 0;
  virtual HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t testMode,
                          IArchiveExtractCallback* callback) = 0;
  virtual HRESULT GetArchiveProperty(PROPID id, PROPVARIANT* value) = 0;

 protected:
  ~IInArchive() = default;
};

struct ISetProperties : IUnknown {
  virtual HRESULT SetProperties(const wchar_t* const* names, const PROPVARIANT* values, uint32_t count) = 0;

 protected:
  ~ISetProperties() = default;
};

// Called only.  GetParent precedes GetRawProp in the table; it is declared
// to keep GetRawProp in its slot and is never called.
struct IArchiveGetRawProps : IUnknown {
  virtual HRESULT GetParent(uint32_t index, uint32_t* parent, uint32_t* parentType) = 0;
  virtual HRESULT GetRawProp(uint32_t index, PROPID id, const void** data, uint32_t* size, uint32_t* type) = 0;

 protected:
  ~IArchiveGetRawProps() = default;
};

using CreateObjectFunction = HRESULT (*)(const GUID* classId, const GUID* interfaceId, void** object);

}  // namespace foreign
