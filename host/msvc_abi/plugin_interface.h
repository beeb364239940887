// The record, the plug-in interface and the exports as a Microsoft compiler
// sees them, declared by the Microsoft-ABI hosts themselves. Never taken
// from the module's header (sepia/plugin_api.h), so that a wrong
// declaration there cannot hide itself.
#ifndef SEPIA_HOST_MSVC_ABI_PLUGIN_INTERFACE_H_
#define SEPIA_HOST_MSVC_ABI_PLUGIN_INTERFACE_H_

#include "host/msvc_abi/freestanding.h"

struct Record {
  char labels[256];
  double value;
  double first_index;
  double last_index;
  double other_number;
  i32 other_integer;
};
static_assert(sizeof(Record) == 296, "MSVC layout: doubles align to 8");

// Nineteen operations. On 32-bit x86 they are thiscall: the callee pops its
// arguments, so each one's argument bytes (after its place in the table, in
// the comments) are fixed. Only the sizes of host-defined arguments matter;
// they are doubles wherever the size allows, so that callers push 8-byte
// values, denormals among them, as well as 4-byte ones. On x86-64 every
// argument takes one 8-byte slot (the first four in registers, doubles in
// XMM0-XMM3) and the caller cleans up; the module ignores the host-defined
// ones whatever their type.
class Plugin {
 public:
  virtual const char* GetName() = 0;                          // 1: 0
  virtual const char* GetDescription() = 0;                   // 2: 0
  virtual i32 GetFlagA() = 0;                                 // 3: 0
  virtual i32 GetFlagB() = 0;                                 // 4: 0
  virtual i32 GetNumberA() = 0;                               // 5: 0
  virtual i32 GetNumberB() = 0;                               // 6: 0
  virtual i32 GetNumberC() = 0;                               // 7: 0
  virtual i32 GetFlagC() = 0;                                 // 8: 0
  virtual i32 GetParameterInfo(Record* record) = 0;           // 9: 4
  virtual i32 GetFlagD() = 0;                                 // 10: 0
  virtual void RequestA(double, double, double, double) = 0;  // 11: 32
  virtual i32 RequestB(double) = 0;                           // 12: 8
  virtual void RequestC(double, double, double, double, double, double,
                        double) = 0;  // 13: 56
  virtual void Process(u8* dst, const u8* src, i32 width, i32 height,
                       const Record* record) = 0;     // 14: 20
  virtual void RequestD(double, double, double) = 0;  // 15: 24
  virtual i32 RequestE(i32, i32, i32, i32, i32) = 0;  // 16: 20
  virtual i32 RequestF(i32, i32, i32, i32, i32) = 0;  // 17: 20
  virtual i32 RequestG(i32, i32, i32, i32, i32) = 0;  // 18: 20
  virtual i32 RequestH(i32, double) = 0;              // 19: 12
};
constexpr u32 kProcessSlotOffset = 13 * sizeof(void*);  // Process: place 14 in the table
constexpr u32 kOperationCount = 19;

// The exports: cdecl, the caller pops.
typedef Plugin*(__cdecl* CreateFn)();
typedef void(__cdecl* ReleaseFn)(Plugin*);
typedef const char*(__cdecl* TextFn)();
typedef i32(__cdecl* NumberFn)();

#endif  // SEPIA_HOST_MSVC_ABI_PLUGIN_INTERFACE_H_
