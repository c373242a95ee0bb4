#pragma once
// The seed writers of the targets of the encrypted-archive reader, the
// sniffer, the command lines, the JSON-lines, delimited-text and
// text-source decoders and the solid stream verification. Each hands every
// seed, whole, to the writer.
#include <functional>
#include <string>

namespace vex::fuzzing {

using SeedWriter = std::function<void(const std::string&)>;

void writeEnvelopeSeeds(const SeedWriter& write);
void writeSnifferSeeds(const SeedWriter& write);
void writeCommandLineSeeds(const SeedWriter& write);
void writeJsonlSeeds(const SeedWriter& write);
void writeDelimitedSeeds(const SeedWriter& write);
void writeTextSourceSeeds(const SeedWriter& write);
void writeSolidVerifySeeds(const SeedWriter& write);

}  // namespace vex::fuzzing
