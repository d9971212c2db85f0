#pragma once
// Comparison constants that executors and result records share by name. Readers in other parts
// of the system compare with these literal texts, so they never change.
namespace tool {

inline constexpr char CMP_TYPE_RPM_ABI[] = "elf abi";
inline constexpr char CMP_TYPE_RPM_ABI_RET[] = "ret elf";
inline constexpr char CMP_TYPE_RPM_REQUIRES[] = "rpm requires";
inline constexpr char CMP_TYPE_RPM_PROVIDES[] = "rpm provides";

}  // namespace tool
