// The Sepia plug-in module as a host sees it: the parameter record, the
// plug-in interface with its operations in table order, and the five
// exported functions. This header is all a host needs; it includes nothing
// of the module's own.
//
// Module: Sepia.dll (32-bit or 64-bit Windows) or Sepia.so (Linux x86-64).
// A host loads it by path, finds the five exports by their plain names,
// creates objects with Create_Plugin, calls their operations, and hands each
// object back to Release_Plugin before it unloads the module.
//
// Ownership: the host owns every pixel buffer and every ParameterInfo record;
// the module uses them only during the call that receives them and keeps no
// pointer to them. The module owns its texts (static, NUL-terminated, valid
// while it is loaded; never freed or changed by the host) and the storage of
// every object (freed only through Release_Plugin).
//
// Threading: no call depends on an earlier one. The only data in the module
// that change are the engine's own bookkeeping (the processor's features,
// detected on first use, and a count of the helper threads at work), both
// atomic and neither changing a result. Every export and every operation
// may run on any thread, at the same time as any other, on one object or
// several, as long as no call writes a buffer that another call reads or
// writes. Calls leave the thread's floating-point settings as they found
// them.
//
// Process may convert a large image on helper threads besides the calling
// one. It creates and joins them within the call: no thread outlives the
// call, none exists while the module is idle or when it is unloaded, and the
// bytes are the same as on one thread. Where a helper cannot be created, the
// others (the calling thread at least) convert its part: the image is always
// converted whole.
#ifndef SEPIA_INCLUDE_SEPIA_PLUGIN_API_H_
#define SEPIA_INCLUDE_SEPIA_PLUGIN_API_H_

#include <stddef.h>
#include <stdint.h>

// Calling convention of the five exports: cdecl (caller pops). Operations of
// IPlugin use the compiler's default for member functions, which on 32-bit
// Windows is thiscall: `this` in ECX, arguments on the stack, the callee
// pops them. That is why each operation's argument bytes are fixed. On
// 64-bit Windows both follow the one Microsoft x64 convention.
#if defined(_WIN32)
#define SEPIA_CDECL __cdecl
#define SEPIA_EXPORT __declspec(dllexport)
#else
#define SEPIA_CDECL
#define SEPIA_EXPORT __attribute__((visibility("default")))
#endif

namespace sepia {

// Capacity of ParameterInfo::labels, NUL included.
constexpr size_t kParameterLabelsBytes = 256;

// The description of the plug-in's one parameter. The host owns the record;
// only these byte ranges have meaning to the module:
struct ParameterInfo {
  char labels[kParameterLabelsBytes];  ///< 0-255: NUL-terminated label list
  double value;                        ///< 256-263: the selected preset
  double firstIndex;                   ///< 264-271: first preset index
  double lastIndex;                    ///< 272-279: last preset index
  double otherNumber;                  ///< 280-287: host-defined number
  int32_t otherInteger;                ///< 288-291: host-defined integer
};

// Offsets are the same on every platform.
static_assert(offsetof(ParameterInfo, labels) == 0, "host layout");
static_assert(offsetof(ParameterInfo, value) == 256, "host layout");
static_assert(offsetof(ParameterInfo, firstIndex) == 264, "host layout");
static_assert(offsetof(ParameterInfo, lastIndex) == 272, "host layout");
static_assert(offsetof(ParameterInfo, otherNumber) == 280, "host layout");
static_assert(offsetof(ParameterInfo, otherInteger) == 288, "host layout");
static_assert(sizeof(double) == 8 && sizeof(int32_t) == 4, "host layout");
// Size and alignment are not: a double in a struct aligns to 8 on Windows
// and x86-64, to 4 on 32-bit Linux. The module uses the first 292 bytes;
// where the record is 296 bytes, bytes 292-295 are padding and the host's.
#if defined(_WIN64)
static_assert(sizeof(ParameterInfo) == 296, "64-bit Windows");
static_assert(alignof(ParameterInfo) == 8, "64-bit Windows");
#elif defined(_WIN32)
static_assert(sizeof(ParameterInfo) == 296, "32-bit Windows");
static_assert(alignof(ParameterInfo) == 8, "32-bit Windows");
#elif defined(__x86_64__)
static_assert(sizeof(ParameterInfo) == 296, "x86-64 Linux");
static_assert(alignof(ParameterInfo) == 8, "x86-64 Linux");
#elif defined(__i386__)
static_assert(sizeof(ParameterInfo) == 292, "32-bit Linux");
static_assert(alignof(ParameterInfo) == 4, "32-bit Linux");
#endif
static_assert(sizeof(ParameterInfo) >= 292, "the module uses 292 bytes");

// A plug-in object. The host calls the operations by their place in the
// operation table (1 to 19, below), so their order and the total size of
// each one's arguments (counted on 32-bit x86, `this` not included) are the
// contract. Arguments marked host-defined are ignored by this module; only
// their total size is fixed.
//
// There is no virtual destructor: it would take places in the table. The
// protected destructor keeps a host from deleting an object itself; objects
// go back through Release_Plugin. No operation name is overloaded: a
// Microsoft compiler groups overloads together in the table.
//
// Every operation is the same for every object and every call, reads and
// changes no state, and may run on any thread at any time.
class IPlugin {
 public:
  // 1: 0 bytes. Static text "Sepia", as GetPluginName.
  virtual const char* GetName() = 0;
  // 2: 0 bytes. Static text "Simulates Sepia and other tones".
  virtual const char* GetDescription() = 0;
  // 3: 0 bytes. Returns 1.
  virtual int32_t GetFlagA() = 0;
  // 4: 0 bytes. Returns 1.
  virtual int32_t GetFlagB() = 0;
  // 5: 0 bytes. Returns 0x483D38.
  virtual int32_t GetNumberA() = 0;
  // 6: 0 bytes. Returns 0x828282.
  virtual int32_t GetNumberB() = 0;
  // 7: 0 bytes. Returns 70.
  virtual int32_t GetNumberC() = 0;
  // 8: 0 bytes. Returns 1.
  virtual int32_t GetFlagC() = 0;
  // 9: 4 bytes. Fills a host record of at least 292 bytes: bytes 0-107 get
  // the 11 preset labels "Sepia 1|...|Cyanotype 5" with their NUL; value 0.0,
  // firstIndex 0.0, lastIndex 10.0, otherNumber 0.0, otherInteger 3. Writes
  // no other byte (108-255 and past 291 keep what they held) and reads
  // none. Returns 1.
  virtual int32_t GetParameterInfo(ParameterInfo* info) = 0;
  // 10: 0 bytes. Returns 0.
  virtual int32_t GetFlagD() = 0;
  // 11: 32 bytes, host-defined. Does nothing.
  virtual void RequestA(void* a, void* b, int32_t c, int32_t d, int32_t e, int32_t f, double g) = 0;
  // 12: 8 bytes, host-defined. Returns 0.
  virtual int32_t RequestB(void* a, int32_t b) = 0;
  // 13: 56 bytes, host-defined. Does nothing.
  virtual void RequestC(void* a, void* b, void* c, void* d, int32_t e, int32_t f, int32_t g,
                        int32_t h, double i, double j, double k) = 0;
  // 14: 20 bytes. Converts `height` rows of `width` pixels from `src` into
  // `dst` with the preset info->value selects (truncated toward zero; 0 to
  // 10, as the labels). Pixels are 4 bytes (blue, green, red, fourth byte),
  // rows without gaps. Writes bytes 0-2 of each destination pixel, never
  // byte 3; reads only bytes 0-2 of each source pixel and only `value` of
  // the record. `dst` may equal `src` (in place); otherwise the buffers must
  // not overlap. Width or height below 1, or a value that selects no preset
  // (below 0, 11 or more, NaN), converts nothing. A large image is
  // converted on several threads (see Threading at the top).
  virtual void Process(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                       const ParameterInfo* info) = 0;
  // 15: 24 bytes, host-defined. Does nothing.
  virtual void RequestD(void* a, void* b, int32_t c, int32_t d, double e) = 0;
  // 16: 20 bytes, host-defined. Returns 0.
  virtual int32_t RequestE(void* a, void* b, int32_t c, int32_t d, int32_t e) = 0;
  // 17: 20 bytes, host-defined. Returns 0.
  virtual int32_t RequestF(void* a, void* b, int32_t c, int32_t d, int32_t e) = 0;
  // 18: 20 bytes, host-defined. Returns 1.
  virtual int32_t RequestG(void* a, void* b, int32_t c, int32_t d, int32_t e) = 0;
  // 19: 12 bytes, host-defined. Returns 1.
  virtual int32_t RequestH(void* a, int32_t b, int32_t c) = 0;

 protected:
  ~IPlugin() = default;
};

extern "C" {

// A new object, owned by the caller until it passes it to Release_Plugin.
// Returns null only when memory is exhausted.
SEPIA_EXPORT IPlugin* SEPIA_CDECL Create_Plugin(void);
typedef IPlugin*(SEPIA_CDECL* CreatePluginProc)(void);

// Frees an object that Create_Plugin made; null does nothing. Runs no
// operation of the object. Other objects stay usable.
SEPIA_EXPORT void SEPIA_CDECL Release_Plugin(IPlugin* plugin);
typedef void(SEPIA_CDECL* ReleasePluginProc)(IPlugin* plugin);

// Static text "Sepia". Callable at any time while the module is loaded.
SEPIA_EXPORT const char* SEPIA_CDECL GetPluginName(void);
typedef const char*(SEPIA_CDECL* GetPluginNameProc)(void);

// Static text "com.toning.sepia". Callable at any time.
SEPIA_EXPORT const char* SEPIA_CDECL GetPluginID(void);
typedef const char*(SEPIA_CDECL* GetPluginIDProc)(void);

// The category number, 0. Callable at any time.
SEPIA_EXPORT int32_t SEPIA_CDECL GetCategory(void);
typedef int32_t(SEPIA_CDECL* GetCategoryProc)(void);

}  // extern "C"

}  // namespace sepia

#endif  // SEPIA_INCLUDE_SEPIA_PLUGIN_API_H_
