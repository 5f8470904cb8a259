#include "backend/records.hpp"

// The readers and writers are generated from the descriptions in the header.
// Instantiating them here builds them once inside the parsing library, where
// the fuzzing build checks them with its own compiler.
namespace kestrun_broadcaster_core::json {

template struct Codec<backend::SourceCreds>;
template struct Codec<backend::AudioWire>;
template struct Codec<backend::MetadataWire>;
template struct Codec<backend::DeviceConfig>;
template struct Codec<backend::Transition>;
template struct Codec<backend::Desired>;
template struct Codec<backend::TransitionAck>;
template struct Codec<backend::AckState>;

}  // namespace kestrun_broadcaster_core::json
