// The display framework: a property grid with one page of rows, filled from Settings by a
// subclass, whose accepted edits flow back through ApplyChange, and whose data displays offer
// a context menu on their rows.
//
// A display is made hidden by the main window, set up once with its DisplayType, and filled
// (and refilled) with Populate. Rows are named by decimal numbers: rows whose edits are stored
// carry a fixed identifier (1001 to 1021), all others the next value of m_rowCount.
#pragma once

#include <wx/propgrid/manager.h>

#include "mox/date.h"
#include "report/user_interface.h"
#include "ui/ids.h"
#include "ui/properties.h"

namespace orvane {

class myFrame;
struct VatPeriod;
struct PenaltyRecord;

// The page title of a display type ("Properties" for any type without a display of its own).
const char* DisplayTitle(int type);

// The list tag of a row's entry ('V' a VatPeriod, 'P' or 'Q' a PenaltyRecord), 0 for none.
char EntryTag(const void* entry);

class myDisplay : public wxPropertyGridManager {
public:
    // A hidden grid, child of parent, identifier ID_DISPLAY. Setup and Populate follow.
    explicit myDisplay(wxWindow* parent);
    ~myDisplay() override;

    // Stores the type, titles the columns (header hidden), adds the one page, sets the
    // validation-failure behaviour and makes the context menu of the data displays.
    virtual void Setup(int type);
    // Appends the rows; each subclass starts by setting m_rowCount to 0.
    virtual void Populate() {}
    // Stores the last accepted edit (m_changed...) into Settings.
    virtual void ApplyChange() {}

    // Rebuilds the rows: freeze, clear the page, Populate, thaw. Asked for while the grid is
    // still handling an edit, the rebuild runs as soon as that handling has finished.
    void Refill();

    int GetType() const { return m_type; }
    wxPropertyGrid* Grid() const { return m_grid; }
    wxPropertyGridPage* Page() const { return m_page; }
    myMenu* Menu() const { return m_menu; }

    // The three-column layout of the data displays (label, value, description): three columns,
    // the extra one not label-editable, all fitted to their contents. Called after Setup.
    void UseThreeColumns();

    // Remembers the row in the context menu and enables its items by the row's entry (the
    // first half of a right click; the menu is then popped up).
    virtual void PrepareMenu(wxPGProperty* row);
    // The keyboard's way to the context menu (Shift+F10, the Menu key): prepared for the
    // selected row and popped up beneath it. Nothing for a display without a menu.
    void OpenMenuOnSelection();

    // The tooltip of a row: its own tooltip (SetRowTooltip), else its help text.
    static wxString RowTooltip(wxPGProperty* row);
    static void SetRowTooltip(wxPGProperty* row, const wxString& text);

    // ---- Row helpers (each appends one row to m_page) -------------------------------------
    void AddBlankRow();
    // A disabled text row named by the counter; third is drawn in column 2 (units).
    wxPGProperty* AddInfoRow(const wxString& label, const wxString& value,
                             const wxString* third = nullptr);
    // Named by id when id is above 0 (help attached), else by the counter (help dropped).
    wxPGProperty* AddTextRow(int id, const wxString& label, const wxString& value, bool disabled,
                             const wxString& help);
    wxPGProperty* AddBoolRow(int id, const wxString& label, bool value, const wxString& help);
    wxPGProperty* AddDateRow(int id, const wxString& label, DayNumber day, bool disabled,
                             const wxString& help);
    wxPGProperty* AddAmountRow(int id, const wxString& label, double amount, bool disabled,
                               const wxString& help);

protected:
    wxPropertyGrid* m_grid = nullptr;
    wxPropertyGridPage* m_page = nullptr;
    myMenu* m_menu = nullptr;
    int m_type = 0;
    int m_rowCount = 0;
    wxString m_changedName;
    long m_changedId = 0;
    wxPGProperty* m_changedProperty = nullptr;
    wxVariant m_changedValue;

    void OnPropertyChanged(wxPropertyGridEvent& event);
    void OnRightClick(wxPropertyGridEvent& event);
    void OnSubmit(wxCommandEvent& event);
    void OnViewReturn(wxCommandEvent& event);
    void OnViewPenaltyDetails(wxCommandEvent& event);
    void OnViewPenaltyDetail(wxCommandEvent& event);
    void OnDeleteEntry(wxCommandEvent& event);
    void OnShowReceipt(wxCommandEvent& event);
    void OnGridKey(wxKeyEvent& event);
    void OnGridMotion(wxMouseEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);

private:
    // The name of the next counter-named row, or of id when it is above 0.
    wxString RowName(int id);
    // The entry of the row the menu was last opened on, or null.
    void* MenuEntry() const;
    myFrame* Frame() const;

    bool m_handlingChange = false;
    bool m_refillPending = false;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace orvane
