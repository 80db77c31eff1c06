#include "ui/display.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "mox/mem.h"
#include "report/user_interface.h"
#include "settings/settings.h"
#include "ui/commands.h"
#include "ui/main_frame.h"
#include "ui/receipt_window.h"

namespace orvane {

// A row points at either kind of list entry and tells them apart by the tag that both
// records keep at the same place.
static_assert(offsetof(VatPeriod, Tag) == offsetof(PenaltyRecord, Tag));

// clang-format off
wxBEGIN_EVENT_TABLE(myDisplay, wxPropertyGridManager)
    EVT_PG_CHANGED(ID_DISPLAY, myDisplay::OnPropertyChanged)
    EVT_PG_RIGHT_CLICK(ID_DISPLAY, myDisplay::OnRightClick)
    EVT_MENU(ID_CTX_SUBMIT, myDisplay::OnSubmit)
    EVT_MENU(ID_CTX_VIEW_RETURN, myDisplay::OnViewReturn)
    EVT_MENU(ID_CTX_VIEW_PENALTY_DETAILS, myDisplay::OnViewPenaltyDetails)
    EVT_MENU(ID_CTX_VIEW_PENALTY_DETAIL, myDisplay::OnViewPenaltyDetail)
    EVT_MENU(ID_CTX_DELETE_ENTRY, myDisplay::OnDeleteEntry)
    EVT_MENU(ID_CTX_SHOW_RECEIPT, myDisplay::OnShowReceipt)
wxEND_EVENT_TABLE()
    // clang-format on

    const char* DisplayTitle(int type) {
    switch (type) {
        case DISPLAY_HMRC_SETTINGS:
            return "HMRC Settings";
        case DISPLAY_CSV_SETTINGS:
            return "CSV Settings";
        case DISPLAY_VAT_VALUES:
            return "VAT Values";
        case DISPLAY_SUBMISSIONS_HISTORY:
            return "Submissions History";
        case DISPLAY_PENALTY_DETAILS:
            return "Penalty Details";
        case DISPLAY_PENALTY_DETAIL:
            return "Penalty Detail";
        case DISPLAY_RECEIPTS:
            return "Receipts";
        default:
            return "Properties";
    }
}

char EntryTag(const void* entry) {
    if (entry == nullptr) return 0;
    char tag = 0;
    std::memcpy(&tag, static_cast<const char*>(entry) + offsetof(VatPeriod, Tag), 1);
    return tag;
}

namespace {

constexpr long kDisplayStyle = wxPG_BOLD_MODIFIED | wxPG_SPLITTER_AUTO_CENTER | wxPG_HIDE_MARGIN |
                               wxPG_LIMITED_EDITING | wxPG_NO_INTERNAL_BORDER;

constexpr int kValidationFailureBehavior = wxPG_VFB_STAY_IN_PROPERTY | wxPG_VFB_BEEP |
                                           wxPG_VFB_MARK_CELL | wxPG_VFB_SHOW_MESSAGE_ON_STATUSBAR;

// Unlinks entry from the period history and frees it; false when it is not in the list.
bool DeletePeriodEntry(Settings& s, const void* entry) {
    for (VatPeriod** link = &s.Periods; *link != nullptr; link = &(*link)->Next) {
        if (*link != entry) continue;
        VatPeriod* found = *link;
        *link = found->Next;
        found->~VatPeriod();
        mox_mem_release(found);
        return true;
    }
    return false;
}

}  // namespace

myDisplay::myDisplay(wxWindow* parent)
    : wxPropertyGridManager(parent, ID_DISPLAY, wxDefaultPosition, wxSize(100, 100), kDisplayStyle,
                            "wxPropertyGridManager") {}

myDisplay::~myDisplay() { delete m_menu; }

void myDisplay::Setup(int type) {
    m_type = type;
    // The page comes first: the grid library cannot title columns of a manager without one.
    m_page = AddPage(DisplayTitle(type));
    SetColumnTitle(0, "Description");
    SetColumnTitle(1, "Value");
    ShowHeader(false);
    m_grid = GetGrid();
    m_grid->MakeColumnEditable(0, false);
    Hide();
    m_grid->SetValidationFailureBehavior(kValidationFailureBehavior);
    // Read-only rows stay disabled (not editable, still selectable and right-clickable) but
    // are drawn in the normal text colour: the theme's disabled grey is too faint to read.
    m_grid->SetCellDisabledTextColour(m_grid->GetCellTextColour());
    // Return opens the selected row's editor; inside the editor it still commits.
    m_grid->AddActionTrigger(wxPG_ACTION_EDIT, WXK_RETURN);
    m_grid->AddActionTrigger(wxPG_ACTION_EDIT, WXK_NUMPAD_ENTER);
    m_grid->Bind(wxEVT_KEY_DOWN, &myDisplay::OnGridKey, this);
    m_grid->Bind(wxEVT_MOTION, &myDisplay::OnGridMotion, this);
    Bind(wxEVT_CONTEXT_MENU, &myDisplay::OnContextMenu, this);

    auto menu = [this](std::initializer_list<std::pair<int, const char*>> items) {
        m_menu = new myMenu();
        for (const auto& [id, label] : items) {
            if (id == 0) {
                m_menu->AppendSeparator();
            } else {
                m_menu->Append(id, label);
            }
        }
    };
    switch (type) {
        case DISPLAY_VAT_VALUES:
            menu({{ID_CTX_SUBMIT, "&Submit to HMRC"}});
            break;
        case DISPLAY_SUBMISSIONS_HISTORY:
            menu({{ID_CTX_VIEW_RETURN, "View &Return"},
                  {ID_CTX_SHOW_RECEIPT, "&Show Receipt"},
                  {ID_CTX_VIEW_PENALTY_DETAILS, "View &PenaltyDetails"},
                  {0, nullptr},
                  {ID_CTX_DELETE_ENTRY, "&Delete Entry"}});
            break;
        case DISPLAY_PENALTY_DETAILS:
            menu({{ID_CTX_VIEW_PENALTY_DETAIL, "View Penalty &Detail"}});
            break;
        case DISPLAY_RECEIPTS:
            menu({{ID_CTX_SHOW_RECEIPT, "&Show Receipt"}});
            break;
        default:
            break;
    }
}

void myDisplay::UseThreeColumns() {
    SetColumnCount(3);
    // The hidden header keeps the column count it was made with; showing it once brings it up
    // to date, or the grid's next column resize would look past its columns.
    ShowHeader(true);
    ShowHeader(false);
    // Column 1 holds the values, which are never label-editable; the library refuses to be
    // asked about it.
    m_grid->MakeColumnEditable(2, false);
    m_grid->FitColumns();
}

void myDisplay::Refill() {
    if (m_page == nullptr) return;
    if (m_handlingChange) {
        // The grid is still working with the edited row: clearing the page now would pull
        // the row from under it. Rebuild once the change has been handled.
        if (!m_refillPending) {
            m_refillPending = true;
            CallAfter([this] {
                m_refillPending = false;
                Refill();
            });
        }
        return;
    }
    Freeze();
    m_page->Clear();
    Populate();
    Thaw();
}

wxString myDisplay::RowName(int id) { return wxString::Format("%d", id > 0 ? id : ++m_rowCount); }

void myDisplay::AddBlankRow() {
    wxPGProperty* row = m_page->Append(new wxStringProperty(wxEmptyString, RowName(0)));
    row->Enable(false);
}

wxPGProperty* myDisplay::AddInfoRow(const wxString& label, const wxString& value,
                                    const wxString* third) {
    wxPGProperty* row = m_page->Append(new myProperty(label, RowName(0), value));
    row->Enable(false);
    if (third != nullptr) row->SetAttribute(wxPG_ATTR_UNITS, *third);
    return row;
}

wxPGProperty* myDisplay::AddTextRow(int id, const wxString& label, const wxString& value,
                                    bool disabled, const wxString& help) {
    wxPGProperty* row = m_page->Append(new myProperty(label, RowName(id), value));
    row->Enable(!disabled);
    if (id > 0) row->SetHelpString(help);
    return row;
}

wxPGProperty* myDisplay::AddBoolRow(int id, const wxString& label, bool value,
                                    const wxString& help) {
    wxPGProperty* row =
        m_page->Append(new myBoolProperty(label, wxString::Format("%d", id), value));
    row->SetHelpString(help);
    return row;
}

wxPGProperty* myDisplay::AddDateRow(int id, const wxString& label, DayNumber day, bool disabled,
                                    const wxString& help) {
    wxPGProperty* row = m_page->Append(new myDateProperty(label, RowName(id), day));
    row->Enable(!disabled);
    if (id > 0) row->SetHelpString(help);
    return row;
}

wxPGProperty* myDisplay::AddAmountRow(int id, const wxString& label, double amount, bool disabled,
                                      const wxString& help) {
    wxPGProperty* row = m_page->Append(new myProperty(label, RowName(id), amount, disabled));
    if (id > 0) row->SetHelpString(help);
    return row;
}

void myDisplay::OnPropertyChanged(wxPropertyGridEvent& event) {
    wxPGProperty* row = event.GetProperty();
    if (row != nullptr) {
        m_changedName = row->GetName();
        m_changedId = 0;
        if (!m_changedName.ToLong(&m_changedId, 10)) m_changedId = 0;
        m_changedProperty = row;
        m_changedValue = wxVariant(row->GetValueAsString());
        m_handlingChange = true;
        ApplyChange();
        m_handlingChange = false;
    }
    event.Skip();
}

void myDisplay::PrepareMenu(wxPGProperty* row) {
    if (m_menu == nullptr) return;
    m_menu->m_property = row;
    void* entry = row != nullptr ? row->GetClientData() : nullptr;
    auto enable = [this](int id, bool on) {
        if (m_menu->FindItem(id) != nullptr) m_menu->Enable(id, on);
    };
    switch (EntryTag(entry)) {
        case 0:
            enable(ID_CTX_VIEW_RETURN, false);
            enable(ID_CTX_VIEW_PENALTY_DETAILS, false);
            enable(ID_CTX_VIEW_PENALTY_DETAIL, false);
            enable(ID_CTX_SHOW_RECEIPT, false);
            break;
        case 'V': {
            const auto* period = static_cast<const VatPeriod*>(entry);
            enable(ID_CTX_VIEW_RETURN, period->Kind == 'O' && period->Status == 'F');
            enable(ID_CTX_SHOW_RECEIPT, PeriodHasReceipt(*period));
            enable(ID_CTX_VIEW_PENALTY_DETAILS,
                   period->Kind == '1' && GlobalSettings().Penalties != nullptr);
            break;
        }
        case 'P':
        case 'Q': {
            const auto* record = static_cast<const PenaltyRecord*>(entry);
            const std::string_view name(record->Name);
            enable(ID_CTX_VIEW_PENALTY_DETAIL,
                   name == "chargeReference" || name == "penaltyChargeReference");
            break;
        }
        default:
            break;
    }
}

void myDisplay::OnRightClick(wxPropertyGridEvent& event) {
    if (m_menu == nullptr) return;
    PrepareMenu(event.GetProperty());
    // Modal: the commands can only act on the row of this very click.
    m_grid->PopupMenu(m_menu);
}

void myDisplay::OpenMenuOnSelection() {
    if (m_menu == nullptr || m_grid == nullptr) return;
    wxPGProperty* row = m_grid->GetSelection();
    PrepareMenu(row);
    wxPoint at(0, 0);
    if (row != nullptr) {
        m_grid->EnsureVisible(row);
        const wxRect rect = m_grid->GetPropertyRect(row, row);
        at = m_grid->CalcScrolledPosition(wxPoint(rect.x + rect.height, rect.GetBottom()));
    }
    // Modal, as for the mouse: the commands act on the row the menu was opened on.
    m_grid->PopupMenu(m_menu, at);
}

void myDisplay::OnGridKey(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    const bool menuKey = key == WXK_WINDOWS_MENU || key == WXK_MENU ||
                         (key == WXK_F10 && event.GetModifiers() == wxMOD_SHIFT);
    if (!menuKey || m_menu == nullptr) {
        // The grid takes any key pressed while no row is selected (to select the first), so
        // the window's own keys (F10 for the menu bar, Alt with a menu's letter) would never
        // reach the menus: a row is selected first, and the key goes on its way.
        const bool forTheWindow = key == WXK_F10 || event.AltDown() || event.ControlDown();
        wxPGProperty* first = m_grid->wxPropertyGridInterface::GetFirst();
        if (forTheWindow && m_grid->GetSelection() == nullptr && first != nullptr) {
            m_grid->SelectProperty(first, false);
        }
        event.Skip();
        return;
    }
    OpenMenuOnSelection();
}

void myDisplay::OnContextMenu(wxContextMenuEvent& event) {
    // A request without a position comes from the keyboard (the toolkit's own binding of the
    // menu keys); a mouse click has its position and the grid's right click handles it. An
    // editor's request is left to the editor (cut, copy, paste).
    if (m_menu == nullptr || event.GetEventObject() != m_grid ||
        event.GetPosition() != wxDefaultPosition) {
        event.Skip();
        return;
    }
    OpenMenuOnSelection();
}

namespace {
const char kTooltipAttribute[] = "Tooltip";
}  // namespace

wxString myDisplay::RowTooltip(wxPGProperty* row) {
    if (row == nullptr) return wxString();
    const wxVariant own = row->GetAttribute(kTooltipAttribute);
    if (!own.IsNull()) return own.GetString();
    return row->GetHelpString();
}

void myDisplay::SetRowTooltip(wxPGProperty* row, const wxString& text) {
    if (row != nullptr) row->SetAttribute(kTooltipAttribute, text);
}

void myDisplay::OnGridMotion(wxMouseEvent& event) {
    event.Skip();
    const wxString tip = RowTooltip(m_grid->HitTest(event.GetPosition()).GetProperty());
    if (tip == m_grid->GetToolTipText()) return;
    if (tip.empty()) {
        m_grid->UnsetToolTip();
    } else {
        m_grid->SetToolTip(tip);
    }
}

void* myDisplay::MenuEntry() const {
    return m_menu != nullptr && m_menu->m_property != nullptr ? m_menu->m_property->GetClientData()
                                                              : nullptr;
}

myFrame* myDisplay::Frame() const { return wxDynamicCast(GetParent(), myFrame); }

void myDisplay::OnSubmit(wxCommandEvent&) {
    if (myFrame* frame = Frame()) frame->SubmitReturn();
}

void myDisplay::OnViewReturn(wxCommandEvent&) {
    void* entry = MenuEntry();
    if (EntryTag(entry) != 'V') return;
    if (ops::ViewReturn(static_cast<VatPeriod*>(entry), nullptr)) ShowResult(0);
}

void myDisplay::OnViewPenaltyDetails(wxCommandEvent&) {
    if (MenuEntry() == nullptr) return;
    if (ops::ViewPenaltyDetails()) ShowResult(0);
}

void myDisplay::OnViewPenaltyDetail(wxCommandEvent&) {
    void* entry = MenuEntry();
    if (EntryTag(entry) != 'P' && EntryTag(entry) != 'Q') return;
    if (ops::ViewFinancialDetail(static_cast<PenaltyRecord*>(entry))) ShowResult(0);
}

void myDisplay::OnShowReceipt(wxCommandEvent&) {
    void* entry = MenuEntry();
    if (EntryTag(entry) != 'V') return;
    ShowPeriodReceipt(wxGetTopLevelParent(this), *static_cast<const VatPeriod*>(entry));
}

void myDisplay::OnDeleteEntry(wxCommandEvent&) {
    if (void* entry = MenuEntry()) {
        if (m_menu != nullptr) m_menu->m_property = nullptr;
        // Changed stays as it is: the shorter history reaches the file with the next save.
        DeletePeriodEntry(GlobalSettings(), entry);
    }
    Refill();
}

}  // namespace orvane
