// Window and command identifiers of the main window, its displays and its request dialogs.
// The command numbers are fixed: a request dialog records the command that opened it as its
// kind, and the display context menus use 22 to 26. Identifier 7 is not used. The receipts'
// commands stand apart, at 40 and up.
#pragma once

namespace orvane {

enum WindowId : int {
    ID_FRAME = 1,
    ID_DIALOG = 1002,
    ID_STATUS_BAR = 1003,
    ID_DISPLAY = 1005,
};

enum CommandId : int {
    ID_CSV_SETTINGS = 2,
    ID_USER_SETTINGS = 3,
    ID_AUTHORIZE = 4,
    ID_IMPORT = 5,
    ID_TEST_HELLO_WORLD = 6,
    ID_TEST_HELLO_USER = 8,
    ID_TEST_REFRESH_TOKEN = 9,
    ID_TEST_FRAUD_HEADERS = 10,
    ID_TEST_ENCRYPTION = 11,
    ID_SHOW_VALUES = 12,
    ID_SHOW_STATUS = 13,
    ID_SHOW_PENALTIES = 14,
    ID_SHOW_PENALTY_DETAIL = 15,
    ID_SUBMIT_RETURN = 16,
    ID_VIEW_RETURN = 17,
    ID_GET_OBLIGATIONS = 18,
    ID_GET_LIABILITIES = 19,
    ID_GET_PAYMENTS = 20,
    ID_GET_PENALTIES = 21,
    ID_CTX_SUBMIT = 22,
    ID_CTX_VIEW_RETURN = 23,
    ID_CTX_VIEW_PENALTY_DETAILS = 24,
    ID_CTX_VIEW_PENALTY_DETAIL = 25,
    ID_CTX_DELETE_ENTRY = 26,
    ID_SHOW_RECEIPTS = 40,
    ID_CTX_SHOW_RECEIPT = 41,
    ID_RECEIPT_PREVIEW = 42,
    ID_RECEIPT_PDF = 43,
};

}  // namespace orvane
