#pragma once
#include <QString>

namespace Device {

// How the revision a unit runs stands to the one this tool carries.
enum class RevisionOrder {
    same,   // the very same text
    older,  // numerically lower: the upgrade the tool is for
    newer,  // numerically higher: writing goes back
    differs // the texts differ, and their numbers do not say which is newer (not numbers, or equal as numbers)
};

// Compares revisions numerically by their dot-separated parts ("1.10" is newer than "1.9"); a missing part counts as
// 0. Texts with a part that is not a plain decimal number cannot be compared.
RevisionOrder compare_revisions(const QString& unit, const QString& carried);

// Whether the unit runs another revision than the carried one, so that the write is offered: every other text does,
// an empty one (no firmware the tool knows) and one equal only as numbers ("1.4.2.0") included. Which of the two is
// newer is compare_revisions' to tell.
bool revision_differs(const QString& unit, const QString& carried);

} // namespace Device
