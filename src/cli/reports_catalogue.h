#pragma once

namespace vex {

// Fixed digests of the objective catalogue: the candidate universe, and one
// candidate schedule per objective (the ultrafast one is also the recipe digest).
inline constexpr char kCandidateUniverseSha256[] = "282e58cd275ca7de2fbc2254c6e48309c640ddea6823134d751d88b4153b36a3";
inline constexpr char kCompactScheduleSha256[] = "d29a55f7badc448906e04473e1959dda570d2a4ec06f9054eeef0c327f9b03b5";
inline constexpr char kFastScheduleSha256[] = "0a58c79eba52ff4132d4d01e3598c05c1e0b0e9d491742131a2a3e10e9c2b82a";
inline constexpr char kUltrafastRecipeSha256[] = "ac44f2579cb2f091ae2d81de9074652ae5d665c3269fda42be9d81514cae1e46";

}  // namespace vex
