"""The Sheets loader against stand-ins at the gspread boundary; the credentials are google-auth's own,
built from a key made for the test run. No request leaves the machine."""

import inspect
import socket

import gspread
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from google.oauth2 import service_account

import tavo_core.utils.google_sheets as google_sheets
from tavo_core.utils.google_sheets import _get_account_info, load_gsheets

SCOPE = "https://www.googleapis.com/auth/spreadsheets"
TOKEN_URI = "https://oauth2.googleapis.com/token"
EMAIL = "loader@project.iam.gserviceaccount.com"


@pytest.fixture(scope="module")
def private_key():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    ).decode()


@pytest.fixture(autouse=True)
def no_network(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("a connection was attempted")

    monkeypatch.setattr(socket.socket, "connect", refuse)
    monkeypatch.setattr(socket, "create_connection", refuse)


class Recorder:
    """Stands in for gspread's authorise call, client, spreadsheet and worksheet, recording each call."""

    def __init__(self):
        self.calls = []
        self.records = [{"name": "a", "count": 1}, {"name": "b", "count": ""}]

    def authorize(self, credentials):
        self.calls.append(("authorize", credentials))
        return self

    def open_by_key(self, key):
        self.calls.append(("open_by_key", key))
        return self

    def get_worksheet_by_id(self, worksheet_id):
        self.calls.append(("get_worksheet_by_id", worksheet_id))
        return self

    def get_all_records(self, *args, **kwargs):
        self.calls.append(("get_all_records", args, kwargs))
        return self.records


@pytest.fixture
def sheets(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(gspread, "authorize", recorder.authorize)
    return recorder


def test_module_contents():
    assert [k for k in vars(google_sheets) if not k.startswith("__")] == [
        "gspread", "service_account", "Client", "Spreadsheet", "Worksheet",
        "load_gsheets", "_get_account_info", "_get_client", "_get_sheet", "_get_worksheet",
    ]
    assert google_sheets.service_account is service_account and google_sheets.Client is gspread.Client
    assert google_sheets.__doc__ == "Defines functions to interact with Google Sheets API."
    assert "first row of the worksheet is treated as the column names" in load_gsheets.__doc__
    assert str(inspect.signature(load_gsheets)) == (
        "(client_email: str, private_key: str, sheet_id: str, worksheet_id: str) -> list[dict[str, str]]"
    )


@pytest.mark.parametrize("email, key", [(EMAIL, "KEY"), ("", ""), (None, 5)])
def test_account_info_has_five_keys_in_order(email, key):
    assert list(_get_account_info(email, key).items()) == [
        ("type", "service_account"), ("private_key", key), ("client_email", email),
        ("client_id", SCOPE), ("token_uri", TOKEN_URI),
    ]
    assert _get_account_info(email, key) is not _get_account_info(email, key)


@pytest.mark.parametrize("worksheet_id, number", [("0", 0), (7, 7), (" 12 ", 12), ("-3", -3)])
def test_load_reads_all_records_of_the_worksheet(sheets, private_key, worksheet_id, number):
    records = load_gsheets(EMAIL, private_key, "sheet-key", worksheet_id)
    assert records is sheets.records
    (_, credentials), *rest = sheets.calls
    assert rest == [("open_by_key", "sheet-key"), ("get_worksheet_by_id", number), ("get_all_records", (), {})]
    assert type(credentials) is service_account.Credentials
    assert credentials.service_account_email == EMAIL
    assert credentials.scopes == [SCOPE]
    assert credentials._token_uri == TOKEN_URI


def test_every_call_builds_new_credentials(sheets, private_key):
    load_gsheets(EMAIL, private_key, "k", "1")
    load_gsheets(EMAIL, private_key, "k", "1")
    first, second = [c[1] for c in sheets.calls if c[0] == "authorize"]
    assert first is not second


def test_a_worksheet_id_that_is_not_a_number_fails_after_the_spreadsheet_is_open(sheets, private_key):
    with pytest.raises(ValueError, match="invalid literal for int"):
        load_gsheets(EMAIL, private_key, "sheet-key", "abc")
    assert [c[0] for c in sheets.calls] == ["authorize", "open_by_key"]


def test_errors_of_the_credentials_and_of_gspread_pass_unchanged(sheets, private_key, monkeypatch):
    with pytest.raises(ValueError):
        load_gsheets(EMAIL, "not a key", "sheet-key", "0")
    assert sheets.calls == []

    failure = gspread.exceptions.SpreadsheetNotFound("no such sheet")

    def missing(key):
        raise failure

    monkeypatch.setattr(sheets, "open_by_key", missing)
    with pytest.raises(gspread.exceptions.SpreadsheetNotFound) as info:
        load_gsheets(EMAIL, private_key, "sheet-key", "0")
    assert info.value is failure and info.value.__cause__ is None
