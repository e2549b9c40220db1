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

// Whether two documents are the same release as signed: equal canonical releases and
// equal signatures. The notes and their attestation play no part: the same build
// published again with edited notes, or served with its optional notes dropped, is
// still the same build.
bool same_signed_release(const Signed& one, const Signed& other);

}  // namespace kv::release
