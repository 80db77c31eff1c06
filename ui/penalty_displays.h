// The two penalty displays: the flattened penalties reply (Penalties) and the financial details
// of one charge (PenaltyDetails), each as an indented tree of (level, name, value) rows in
// three columns. Every row points at its list entry for the context menu.
#pragma once

#include <wx/window.h>

#include <string>

#include "settings/settings.h"
#include "ui/display.h"

namespace orvane {

// The short label of a penalty field name (exact, case-sensitive), or name itself when the
// name has none. Never null for a non-null name.
const char* PenaltyFieldLabel(const char* name);

// The value-column text of an entry at level 2 or deeper: 3 x level blanks, then the name,
// cut to 203 characters.
std::string IndentedName(int level, const char* name);

// Shared by both penalty displays: three columns and the tree of a penalty list.
class myPenaltyTreeDisplay : public myDisplay {
public:
    explicit myPenaltyTreeDisplay(wxWindow* parent) : myDisplay(parent) {}

    // The base set-up, then three columns.
    void Setup(int type) override;

protected:
    // A blank row; then, once penalties were downloaded (a penalties marker in the history)
    // and maxLevel is above 0, one row per entry (a blank row after each closing entry, one
    // empty row for an empty list) and a final blank row. labels: use PenaltyFieldLabel.
    void PopulateTree(PenaltyRecord* list, int maxLevel, bool labels);
};

// "Penalty Details": Penalties, with the short labels.
class myPenaltyDisplay : public myPenaltyTreeDisplay {
public:
    explicit myPenaltyDisplay(wxWindow* parent) : myPenaltyTreeDisplay(parent) {}
    void Populate() override;
};

// "Penalty Detail": PenaltyDetails, names as they stand.
class myPenaltyDetailDisplay : public myPenaltyTreeDisplay {
public:
    explicit myPenaltyDetailDisplay(wxWindow* parent) : myPenaltyTreeDisplay(parent) {}
    void Populate() override;
};

}  // namespace orvane
