#pragma once
// The one byte form of a manifest's values: what signatures cover and records store.

#include <string>

#include "release/manifest.hpp"

namespace kv::release {

// Compact JSON, members in declaration order: the bytes the signature covers
// (Release, without its notes) and the stored form of install records (Signed, notes
// and attestation included when there are notes).
std::string canonical(const Release& release);
std::string canonical(const Signed& document);
// The bytes the attestation covers: the canonical release with "notes" after "chunks".
std::string attested(const Release& release);

}  // namespace kv::release
