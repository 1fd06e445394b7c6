// tavo_core.utils.google_sheets: all records of one worksheet, read with service-account credentials.
#include "runtime/classes.h"

namespace {

using rt::Call;
using rt::ParamKind;
using rt::Ref;

// Published by the Google Sheets API and Google's OAuth 2.0 service.
constexpr const char* kSpreadsheetsScope = "https://www.googleapis.com/auth/spreadsheets";
// Put under `token_uri` in the account information, where the service-account credentials read the
// address at which they exchange their signed assertion for an access token.
constexpr const char* kTokenUri = "https://oauth2.googleapis.com/token";

// Builds the dictionary that `_get_client` hands to the credentials factory. The first argument
// goes under `client_email` and the second under `private_key`, so callers pass the e-mail first,
// as `load_gsheets` does. The `type` entry is always the service-account kind. A new dictionary is
// made on each call, so changing one returned dictionary leaves later calls unaffected.
Ref get_account_info(Call& c) {
    Ref info = rt::dict();
    Ref scope = rt::str(kSpreadsheetsScope);
    Ref token_uri = rt::str(kTokenUri);
    rt::check(PyDict_SetItem(info.get(), RT_ID("type"), RT_ID("service_account")));
    rt::check(PyDict_SetItem(info.get(), RT_ID("private_key"), c[1]));
    rt::check(PyDict_SetItem(info.get(), RT_ID("client_email"), c[0]));
    rt::check(PyDict_SetItem(info.get(), RT_ID("client_id"), scope.get()));
    rt::check(PyDict_SetItem(info.get(), RT_ID("token_uri"), token_uri.get()));
    return info;
}

// `service_account` and `gspread` are read from the module's globals at each call, not kept from
// import, so replacing either module attribute takes effect on the next call. The credentials are
// made from the given dictionary and limited to the spreadsheets scope, then handed to
// `gspread.authorize`, whose client is returned. Errors from either library pass through
// unchanged.
Ref get_client(Call& c) {
    Ref service_account = c.global(RT_ID("service_account"));
    Ref credentials_type = rt::getattr(service_account.get(), RT_ID("Credentials"));
    Ref from_info = rt::getattr(credentials_type.get(), RT_ID("from_service_account_info"));
    Ref scopes = rt::list({rt::str(kSpreadsheetsScope).get()});
    Ref credentials = rt::call(from_info.get(), {}, {{"info", c[0]}, {"scopes", scopes.get()}});
    Ref gspread = c.global(RT_ID("gspread"));
    return rt::call_method(gspread.get(), RT_ID("authorize"), {credentials.get()});
}

// Opens the spreadsheet through the client's `open_by_key`; the key is passed as given, with no
// conversion or check here, so an unknown key fails inside the client.
Ref get_sheet(Call& c) { return rt::call_method(c[0], RT_ID("open_by_key"), {c[1]}); }

Ref get_worksheet(Call& c) {
    // Read from the globals at call time, so a `_get_sheet` replaced on the module is the one
    // used.
    Ref get_sheet_fn = c.global(RT_ID("_get_sheet"));
    Ref sheet = rt::call(get_sheet_fn.get(), {c[0], c[1]});
    // Converted only once the spreadsheet is open, as int() takes it (blanks around digits too).
    Ref number = rt::call((PyObject*)&PyLong_Type, {c[2]});
    // For example, a worksheet id of '42' becomes 42, while '4.2' raises ValueError from int();
    // either way the spreadsheet has already been opened.
    return rt::call_method(sheet.get(), RT_ID("get_worksheet_by_id"), {number.get()});
}

// Runs account information, then client, then worksheet, then records, each helper found by its
// module-level name at call time, so any of the three can be replaced on the module. The e-mail
// and private key go to `_get_account_info`; the sheet key and worksheet id go to
// `_get_worksheet`. Nothing is cached: every call authorises again and opens the spreadsheet
// again.
Ref load_gsheets(Call& c) {
    Ref account_info = c.global(RT_ID("_get_account_info"));
    Ref info = rt::call(account_info.get(), {c[0], c[1]});
    Ref get_client_fn = c.global(RT_ID("_get_client"));
    Ref client = rt::call(get_client_fn.get(), {info.get()});
    Ref get_worksheet_fn = c.global(RT_ID("_get_worksheet"));
    Ref worksheet = rt::call(get_worksheet_fn.get(), {client.get(), c[2], c[3]});
    // The records are returned as the worksheet gives them, without reshaping.
    return rt::call_method(worksheet.get(), RT_ID("get_all_records"));
}

}  // namespace

// The libraries are bound when the module is imported, so the import itself fails when `gspread`
// or `google.oauth2` cannot be imported.
RT_MODULE(tavo_core_utils_google_sheets, "tavo_core.utils.google_sheets",
          "Defines functions to interact with Google Sheets API.") {
    m.bind_import("gspread");
    m.bind_from("google.oauth2", "service_account");
    // Bound as module names and also used as the annotations of the helpers below.
    Ref Client = m.bind_from("gspread", "Client");
    Ref Spreadsheet = m.bind_from("gspread", "Spreadsheet");
    Ref Worksheet = m.bind_from("gspread", "Worksheet");

    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    Ref str_ann = Ref::borrow(str_t);
    // `dict[str, str]` annotates the account information; `list[dict[str, str]]`, built next,
    // annotates the records that `load_gsheets` returns.
    Ref str_map = Ref::steal(PyObject_GetItem((PyObject*)&PyDict_Type, rt::tuple({str_t, str_t}).get()));
    Ref records = Ref::steal(PyObject_GetItem((PyObject*)&PyList_Type, str_map.get()));

    // The underscored helpers below are published on the module too, since `load_gsheets` and
    // `_get_worksheet` find them there by name at each call.
    m.set("load_gsheets",
          rt::function(m, "load_gsheets",
                       {{"client_email", ParamKind::Pos, {}, str_ann},
                        {"private_key", ParamKind::Pos, {}, str_ann},
                        {"sheet_id", ParamKind::Pos, {}, str_ann},
                        {"worksheet_id", ParamKind::Pos, {}, str_ann}},
                       load_gsheets,
                       rt::FnOptions{.doc = "Load all records of a Google Sheets worksheet.\n"
                                            "\n"
                                            "The first row of the worksheet is treated as the column names.\n"
                                            "\n"
                                            "Args:\n"
                                            "    client_email: The e-mail address of the service account.\n"
                                            "    private_key: The private key of the service account.\n"
                                            "    sheet_id: The key of the spreadsheet.\n"
                                            "    worksheet_id: The id of the worksheet.\n"
                                            "\n"
                                            "Returns:\n"
                                            "    One dictionary per row, keyed by the column names.\n",
                                     .returns = records}));
    m.set("_get_account_info",
          rt::function(m, "_get_account_info",
                       {{"client_email", ParamKind::Pos, {}, str_ann}, {"private_key", ParamKind::Pos, {}, str_ann}},
                       get_account_info,
                       rt::FnOptions{.doc = "Build the service-account information for the credentials.\n"
                                            "\n"
                                            "Args:\n"
                                            "    client_email: The e-mail address of the service account.\n"
                                            "    private_key: The private key of the service account.\n"
                                            "\n"
                                            "Returns:\n"
                                            "    The service-account information.\n",
                                     .returns = str_map}));
    m.set("_get_client",
          rt::function(m, "_get_client", {{"info", ParamKind::Pos, {}, str_map}}, get_client,
                       rt::FnOptions{.doc = "Authorise a Google Sheets client with service-account credentials.\n"
                                            "\n"
                                            "Args:\n"
                                            "    info: The service-account information.\n"
                                            "\n"
                                            "Returns:\n"
                                            "    The authorised client.\n",
                                     .returns = Client}));
    m.set("_get_sheet",
          rt::function(m, "_get_sheet",
                       {{"client", ParamKind::Pos, {}, Client}, {"sheet_id", ParamKind::Pos, {}, str_ann}}, get_sheet,
                       rt::FnOptions{.doc = "Open a spreadsheet by its key.\n"
                                            "\n"
                                            "Args:\n"
                                            "    client: The authorised client.\n"
                                            "    sheet_id: The key of the spreadsheet.\n"
                                            "\n"
                                            "Returns:\n"
                                            "    The spreadsheet.\n",
                                     .returns = Spreadsheet}));
    // The worksheet id is annotated as text although the worksheet is opened with its integer
    // value.
    m.set("_get_worksheet", rt::function(m, "_get_worksheet",
                                         {{"client", ParamKind::Pos, {}, Client},
                                          {"sheet_id", ParamKind::Pos, {}, str_ann},
                                          {"worksheet_id", ParamKind::Pos, {}, str_ann}},
                                         get_worksheet,
                                         rt::FnOptions{.doc = "Open a worksheet of a spreadsheet by its id.\n"
                                                              "\n"
                                                              "Args:\n"
                                                              "    client: The authorised client.\n"
                                                              "    sheet_id: The key of the spreadsheet.\n"
                                                              "    worksheet_id: The id of the worksheet, as digits.\n"
                                                              "\n"
                                                              "Returns:\n"
                                                              "    The worksheet.\n",
                                                       .returns = Worksheet}));
}
