/*
 * Checks the exact text that record reading and writing give, down to the wording and column of
 * each expected error. Tables pair an input with either its compact rewrite or its error message,
 * and a shared helper runs a table for one record type, so key order, defaults, null handling and
 * number ranges are pinned together. Further tests build records in code and compare compact,
 * indented and generic JSON output, including a write that fails. The last part declares a small
 * local record with its own rules, to exercise renamed keys, kept defaults and omitted fields
 * apart from the real records.
 */
#include "core/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace hl {
namespace {

// Each case: the text read, and the record written back compactly or the
// reader's error text.
struct Case {
  // Both members are views that own nothing, so they must point at string literals or other
  // storage that outlives the table. A view made from a plain literal ends at its first zero byte;
  // a zero character in an input is therefore spelled as the six-character JSON escape.
  std::string_view text;
  // Success and failure share this one string: a case expects an error simply by holding a message
  // instead of JSON. Any change to a message's wording or to a column number therefore breaks the
  // case.
  std::string_view want;
};

// R cannot be deduced from the argument, so each caller names the record type. The table says
// nothing of the type itself, and pairing it with the wrong one shows up only as failed
// comparisons.
template <class R>
void expect_reads(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = read_record<R>(c.text);
    // Comparing the rewritten text instead of the fields checks reading and writing in one step,
    // and also shows which value an absent field received. EXPECT_EQ does not stop the loop, so
    // later cases still run after a mismatch, and the input is printed to tell them apart.
    EXPECT_EQ(r ? write_compact(*r) : r.error(), c.want) << c.text;
  }
}

// Objects may list keys in another order and carry unknown ones, which are skipped; output has one
// fixed order. An array is read by position. The wrong kind of value gives "invalid type", while
// an integer out of range gives "invalid value". A number with a fraction or exponent counts as
// floating point even when whole: 1e2 is refused for seq and reported as `100.0`. Columns count
// from 1 and mark the last character read: in the duplicate case the second "n" fills columns 10
// to 12, so 12 is reported.
const std::vector<Case> kEnvelopeCases = {
      {R"({"n":"bm9uY2U=","c":"Y3Q=","ts":1700000000000,"seq":7})",
       R"({"n":"bm9uY2U=","c":"Y3Q=","ts":1700000000000,"seq":7})"},
      {R"({"seq":7,"ts":1700000000000,"c":"Y3Q=","n":"bm9uY2U="})",
       R"({"n":"bm9uY2U=","c":"Y3Q=","ts":1700000000000,"seq":7})"},
      {R"({"n":"a","c":"b","ts":1,"seq":2,"extra":{"deep":[null,true,1.5]}})",
       R"({"n":"a","c":"b","ts":1,"seq":2})"},
      {R"(["a","b",-5,0])",
       R"({"n":"a","c":"b","ts":-5,"seq":0})"},
      {" {\"n\":\"a\",\"c\":\"b\",\"ts\":1,\"seq\":2} \t\r\n",
       R"({"n":"a","c":"b","ts":1,"seq":2})"},
      {R"({"n":"a","n":"a","c":"b","ts":1,"seq":2})",
       R"(duplicate field `n` at line 1 column 12)"},
      {R"({"n":null,"c":"b","ts":1,"seq":2})",
       R"(invalid type: null, expected a string at line 1 column 9)"},
      {R"({"n":"a","c":"b","ts":5.0,"seq":2})",
       R"(invalid type: floating point `5.0`, expected i64 at line 1 column 25)"},
      {R"({"n":"a","c":"b","ts":"5","seq":2})",
       R"(invalid type: string "5", expected i64 at line 1 column 25)"},
      {R"({"n":"a","c":"b","ts":1,"seq":-1})",
       R"(invalid value: integer `-1`, expected u64 at line 1 column 32)"},
      {R"({"n":"a","c":"b","ts":1,"seq":18446744073709551615})",
       R"({"n":"a","c":"b","ts":1,"seq":18446744073709551615})"},
      {R"({"n":"a","c":"b","ts":-9223372036854775808,"seq":0})",
       R"({"n":"a","c":"b","ts":-9223372036854775808,"seq":0})"},
      {R"({"n":"a","c":"b","ts":1,"seq":1e2})",
       R"(invalid type: floating point `100.0`, expected u64 at line 1 column 33)"},
      {R"({"n":"a","c":"b","seq":2})",
       R"(missing field `ts` at line 1 column 25)"},
      {R"(["a","b",1])",
       R"(invalid length 3, expected struct Envelope with 4 elements at line 1 column 11)"},
      {R"(["a","b",1,2,3])",
       R"(trailing characters at line 1 column 14)"},
      {R"({"n":"a","c":"b","ts":1,"seq":2}{})",
       R"(trailing characters at line 1 column 33)"},
      {R"({"n":"a","c":"b","ts":1,"seq":2},)",
       R"(trailing characters at line 1 column 33)"},
      {R"([1])",
       R"(invalid type: integer `1`, expected a string at line 1 column 2)"},
      {R"(42)",
       R"(invalid type: integer `42`, expected struct Envelope at line 1 column 2)"},
};

// An absent m or p in an object equals an explicit null, and both are written back as null, while
// t is required. A repeated key is refused even when the second value is null: the second "m" ends
// at column 24. In array form the nulls must hold their places so that u lands in the fourth slot;
// three elements leave u without a value, hence "invalid length 3".
const std::vector<Case> kLanClaimCases = {
      {R"({"t":"lan","u":"phone-1"})",
       R"({"t":"lan","m":null,"p":null,"u":"phone-1"})"},
      {R"({"t":"lan","m":null,"p":null,"u":"phone-1"})",
       R"({"t":"lan","m":null,"p":null,"u":"phone-1"})"},
      {R"({"t":"lan","m":"POST","p":"/clipboard","u":"phone-1"})",
       R"({"t":"lan","m":"POST","p":"/clipboard","u":"phone-1"})"},
      {R"({"m":"GET","p":"/health","u":"phone-1"})",
       R"(missing field `t` at line 1 column 39)"},
      {R"({"t":"lan","m":"GET","m":null,"u":"x"})",
       R"(duplicate field `m` at line 1 column 24)"},
      {R"(["mirror",null,null,"phone-1"])",
       R"({"t":"mirror","m":null,"p":null,"u":"phone-1"})"},
      {R"(["lan","GET","/x"])",
       R"(invalid length 3, expected struct LanClaim with 4 elements at line 1 column 18)"},
};

// The optional token may be left off the end of an array, so one element is enough, but an empty
// array lacks cmd and reports length 0. An element past the last field is reported as trailing
// characters at its own position: in the last case the extra 1 stands at column 14. The cmd text
// is not checked against a list of commands at this level.
const std::vector<Case> kCmdBodyCases = {
      {R"({"cmd":"lock"})",
       R"({"cmd":"lock","token":null})"},
      {R"({"cmd":"session_handoff","token":"tok"})",
       R"({"cmd":"session_handoff","token":"tok"})"},
      {R"({"cmd":"lock","token":null})",
       R"({"cmd":"lock","token":null})"},
      {R"({"token":"tok"})",
       R"(missing field `cmd` at line 1 column 15)"},
      {R"({"cmd":5})",
       R"(invalid type: integer `5`, expected a string at line 1 column 8)"},
      {R"(["lock"])",
       R"({"cmd":"lock","token":null})"},
      {R"([])",
       R"(invalid length 0, expected struct CmdBody with 2 elements at line 1 column 2)"},
      {R"(["lock",null,1])",
       R"(trailing characters at line 1 column 14)"},
};

// With a single field the length message says "1 element", in the singular, unlike the other
// records. The missing-field error is placed at the closing brace, column 2 for an empty object,
// because only there is it known that the key will not come.
const std::vector<Case> kSealedTokenCases = {
      {R"({})",
       R"(missing field `jwt` at line 1 column 2)"},
      {R"({"jwt":"a.b.c","other":[1]})",
       R"({"jwt":"a.b.c"})"},
      {R"(["a.b.c"])",
       R"({"jwt":"a.b.c"})"},
      {R"([])",
       R"(invalid length 0, expected struct SealedToken with 1 element at line 1 column 2)"},
};

// A short array reports the position of the first absent field that has no default, not the count
// of elements given. With three elements, html at position 3 can be defaulted but image_base64 at
// position 4 cannot, so the message says length 4, the same as for four elements. With two, text
// at position 2 already stops it. In object form those fields may all be absent and become null.
// The timestamp 9223372036854775808 is one above the largest i64 and is refused as a value, not as
// a type.
const std::vector<Case> kClipboardPayloadCases = {
      {R"({"content_type":"text","timestamp":1,"source":"phone"})",
       R"({"type":null,"content_type":"text","text":null,"html":null,"image_base64":null,"timestamp":1,"source":"phone"})"},
      {R"({"type":null,"content_type":"text","text":null,"html":null,"image_base64":null,"timestamp":1,"source":"phone"})",
       R"({"type":null,"content_type":"text","text":null,"html":null,"image_base64":null,"timestamp":1,"source":"phone"})"},
      {R"({"type":"clipboard_update","content_type":"text","text":"hi","html":"<b>hi</b>","timestamp":-5,"source":"phone"})",
       R"({"type":"clipboard_update","content_type":"text","text":"hi","html":"<b>hi</b>","image_base64":null,"timestamp":-5,"source":"phone"})"},
      {R"({"content_type":null,"timestamp":1,"source":"phone"})",
       R"(invalid type: null, expected a string at line 1 column 20)"},
      {R"({"content_type":"text","text":"x","timestamp":1})",
       R"(missing field `source` at line 1 column 48)"},
      {R"({"text":"x"})",
       R"(missing field `content_type` at line 1 column 12)"},
      {R"({"content_type":"video","timestamp":1,"source":"p"})",
       R"({"type":null,"content_type":"video","text":null,"html":null,"image_base64":null,"timestamp":1,"source":"p"})"},
      {R"({"content_type":"text","timestamp":12.0,"source":"p"})",
       R"(invalid type: floating point `12.0`, expected i64 at line 1 column 39)"},
      {R"({"content_type":"text","timestamp":1.2e3,"source":"p"})",
       R"(invalid type: floating point `1200.0`, expected i64 at line 1 column 40)"},
      {R"({"content_type":"text","timestamp":"12","source":"p"})",
       R"(invalid type: string "12", expected i64 at line 1 column 39)"},
      {R"({"content_type":"text","timestamp":9223372036854775808,"source":"p"})",
       R"(invalid value: integer `9223372036854775808`, expected i64 at line 1 column 54)"},
      {R"([null,"text","a",null,null,1,"p"])",
       R"({"type":null,"content_type":"text","text":"a","html":null,"image_base64":null,"timestamp":1,"source":"p"})"},
      {R"([null,"text","a",null,null,1])",
       R"(invalid length 6, expected struct ClipboardPayload with 7 elements at line 1 column 29)"},
      {R"([null,"text","a"])",
       R"(invalid length 4, expected struct ClipboardPayload with 7 elements at line 1 column 17)"},
      {R"([null,"text","a",null])",
       R"(invalid length 4, expected struct ClipboardPayload with 7 elements at line 1 column 22)"},
      {R"([null,"text"])",
       R"(invalid length 2, expected struct ClipboardPayload with 7 elements at line 1 column 13)"},
      {R"([])",
       R"(invalid length 0, expected struct ClipboardPayload with 7 elements at line 1 column 2)"},
};

// Sizes are unsigned: 0 is accepted, -1 is an invalid value, and a quoted "1024" is an invalid
// type because strings are not converted to numbers. The reverse holds too, so history_record_id
// takes "42" but not 42. The last four fields are optional in both forms, so a four-element array
// suffices while three elements leave mimetype missing. Keys such as chunk_size are not part of
// this record and vanish on rewriting.
const std::vector<Case> kTransferInitRequestCases = {
      {R"({"transfer_id":"t1","filename":"a.txt","total_size":0,"mimetype":"text/plain"})",
       R"({"transfer_id":"t1","filename":"a.txt","total_size":0,"mimetype":"text/plain","sender_uuid":null,"receiver_uuid":null,"history_record_id":null,"relative_path":null})"},
      {R"({"transfer_id":"t1","filename":"a.txt","total_size":-1,"mimetype":"text/plain"})",
       R"(invalid value: integer `-1`, expected u64 at line 1 column 54)"},
      {R"({"transfer_id":"t1","filename":"a.txt","total_size":"1024","mimetype":"text/plain"})",
       R"(invalid type: string "1024", expected u64 at line 1 column 58)"},
      {R"({"transfer_id":"t1","filename":"a.txt","total_size":1,"mimetype":"m","history_record_id":42})",
       R"(invalid type: integer `42`, expected a string at line 1 column 91)"},
      {R"({"transfer_id":"t1","filename":"a.txt","total_size":1,"mimetype":"m","history_record_id":"42","sender_uuid":"s","receiver_uuid":null,"relative_path":"d/a.txt"})",
       R"({"transfer_id":"t1","filename":"a.txt","total_size":1,"mimetype":"m","sender_uuid":"s","receiver_uuid":null,"history_record_id":"42","relative_path":"d/a.txt"})"},
      {R"({"transfer_id":"t1","filename":"a.txt","total_size":1,"mimetype":"m","chunk_size":65536,"checksum":"ab","meta":{"x":[1]}})",
       R"({"transfer_id":"t1","filename":"a.txt","total_size":1,"mimetype":"m","sender_uuid":null,"receiver_uuid":null,"history_record_id":null,"relative_path":null})"},
      {R"({"transfer_id":"t1","filename":"a.txt","filename":"b.txt","total_size":1,"mimetype":"m"})",
       R"(duplicate field `filename` at line 1 column 49)"},
      {R"(["t1","a.txt",5,"m"])",
       R"({"transfer_id":"t1","filename":"a.txt","total_size":5,"mimetype":"m","sender_uuid":null,"receiver_uuid":null,"history_record_id":null,"relative_path":null})"},
      {R"(["t1","a.txt",5])",
       R"(invalid length 3, expected struct TransferInitRequest with 8 elements at line 1 column 16)"},
      {R"(["t1","a.txt",5,"m",null,null,null,null,null])",
       R"(trailing characters at line 1 column 41)"},
};

const std::vector<Case> kMirrorMetadataCases = {
      {R"({"orientation":"portrait","width":1170,"height":2532,"fps":30})",
       R"({"orientation":"portrait","width":1170,"height":2532,"fps":30,"bitrate":null,"device_model":null,"paused":null,"preset":null})"},
      {R"({"orientation":"portrait","width":1170,"height":2532,"fps":59.94})",
       R"(invalid type: floating point `59.94`, expected u32 at line 1 column 64)"},
      {R"({"orientation":"portrait","width":4294967296,"height":2532,"fps":30})",
       R"(invalid value: integer `4294967296`, expected u32 at line 1 column 44)"},
      {R"({"orientation":"portrait","width":4294967295,"height":2532,"fps":30,"bitrate":null,"paused":null})",
       R"({"orientation":"portrait","width":4294967295,"height":2532,"fps":30,"bitrate":null,"device_model":null,"paused":null,"preset":null})"},
      {R"({"orientation":"portrait","width":1,"height":2,"fps":30,"paused":"true"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 71)"},
      {R"({"orientation":"portrait","width":1,"height":2,"fps":30,"paused":1})",
       R"(invalid type: integer `1`, expected a boolean at line 1 column 66)"},
      {R"({"orientation":"portrait","width":1,"height":2,"fps":3e1})",
       R"(invalid type: floating point `30.0`, expected u32 at line 1 column 56)"},
      {R"({"orientation":"landscape","width":1,"height":2,"fps":30,"bitrate":8000000,"device_model":"iPhone","paused":true,"preset":"high"})",
       R"({"orientation":"landscape","width":1,"height":2,"fps":30,"bitrate":8000000,"device_model":"iPhone","paused":true,"preset":"high"})"},
      {R"(["portrait",1170,2532,30])",
       R"({"orientation":"portrait","width":1170,"height":2532,"fps":30,"bitrate":null,"device_model":null,"paused":null,"preset":null})"},
      {R"(["portrait",1170,2532])",
       R"(invalid length 3, expected struct MirrorMetadata with 8 elements at line 1 column 22)"},
      {R"(["portrait",1,2,3,null,null,null,null,null])",
       R"(trailing characters at line 1 column 39)"},
      {R"(null)",
       R"(invalid type: null, expected struct MirrorMetadata at line 1 column 4)"},
};

// The two late settings differ. An absent early_access becomes false but a null one is an error,
// while receive_dir may be null or absent and is then left out of the output. Errors inside
// settings name the inner struct and its closing bracket: [true,false] ends at column 60 and gives
// "invalid length 2" for AppSettings, whereas a third element is enough since the remaining two
// have defaults. The port is a u16, so 0 and 65535 pass and 65536 and -1 do not.
const std::vector<Case> kAppConfigCases = {
      {R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true},"server_port":5000})",
       R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true,"early_access":false},"server_port":5000})"},
      {R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true,"early_access":null},"server_port":5000})",
       R"(invalid type: null, expected a boolean at line 1 column 138)"},
      {R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true,"receive_dir":null,"early_access":true},"server_port":5000})",
       R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true,"early_access":true},"server_port":5000})"},
      {R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false},"server_port":5000})",
       R"(missing field `auto_sync_clipboard` at line 1 column 92)"},
      {R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true},"server_port":65535})",
       R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true,"early_access":false},"server_port":65535})"},
      {R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true},"server_port":65536})",
       R"(invalid value: integer `65536`, expected u16 at line 1 column 139)"},
      {R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true},"server_port":-1})",
       R"(invalid value: integer `-1`, expected u16 at line 1 column 136)"},
      {R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true},"server_port":5000.0})",
       R"(invalid type: floating point `5000.0`, expected u16 at line 1 column 140)"},
      {R"({"pc_uuid":"","theme":"dark","pc_device_name":"PC","settings":{"minimize_to_tray":true,"x":[{}],"auto_start":false,"auto_sync_clipboard":true,"receive_dir":"/home/me/In"},"server_port":0})",
       R"({"pc_uuid":"","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true,"receive_dir":"/home/me/In","early_access":false},"server_port":0})"},
      {R"({"pc_uuid":"u","pc_device_name":"PC","settings":[true,false,true],"server_port":1})",
       R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true,"early_access":false},"server_port":1})"},
      {R"({"pc_uuid":"u","pc_device_name":"PC","settings":[true,false],"server_port":1})",
       R"(invalid length 2, expected struct AppSettings with 5 elements at line 1 column 60)"},
      {R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":null,"auto_start":false,"auto_sync_clipboard":true},"server_port":1})",
       R"(invalid type: null, expected a boolean at line 1 column 72)"},
      {R"(["u","PC",[true,true,true,"/r",true],2])",
       R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":true,"auto_sync_clipboard":true,"receive_dir":"/r","early_access":true},"server_port":2})"},
      {R"({"pc_uuid":"u","pc_device_name":"PC","settings":{"minimize_to_tray":true,"auto_start":false,"auto_sync_clipboard":true},"server_port":1} 1)",
       R"(trailing characters at line 1 column 138)"},
};

// Only peer_public_key may be absent; it comes back as an explicit null. Seven array elements
// therefore make a full record, and six report length 6 because paired_at has no default. An empty
// device_name is a value like any other and is kept.
const std::vector<Case> kPairingSessionCases = {
      {R"({"user_id":"id","user_email":"a@b.c","device_type":"phone","device_name":"iPhone","phone_uuid":"p","pc_uuid":"c","paired_at":1700000000})",
       R"({"user_id":"id","user_email":"a@b.c","device_type":"phone","device_name":"iPhone","phone_uuid":"p","pc_uuid":"c","paired_at":1700000000,"peer_public_key":null})"},
      {R"({"user_id":"id","user_email":"a@b.c","device_type":"phone","device_name":"","phone_uuid":"p","pc_uuid":"c","paired_at":1,"peer_public_key":null})",
       R"({"user_id":"id","user_email":"a@b.c","device_type":"phone","device_name":"","phone_uuid":"p","pc_uuid":"c","paired_at":1,"peer_public_key":null})"},
      {R"({"user_id":"id","user_email":"a@b.c","device_type":"phone","device_name":"","phone_uuid":"p","pc_uuid":"c"})",
       R"(missing field `paired_at` at line 1 column 107)"},
      {R"(["id","e","phone","n","p","c",5])",
       R"({"user_id":"id","user_email":"e","device_type":"phone","device_name":"n","phone_uuid":"p","pc_uuid":"c","paired_at":5,"peer_public_key":null})"},
      {R"(["id","e","phone","n","p","c"])",
       R"(invalid length 6, expected struct PairingSession with 8 elements at line 1 column 30)"},
};

// Here the top level is an array. An object in its place is reported at column 0, before any input
// is consumed. In the escape case `\/` is written back as a plain slash, a surrogate pair becomes
// one UTF-8 character and the zero character stays escaped; line breaks between elements are
// allowed. An absent seq becomes 0 while the optional texts become null. A null file_path has its
// own wording, "expected path string". Text that is cut short gives an EOF error at the last
// column read.
const std::vector<Case> kPendingListCases = {
      {R"([])",
       R"([])"},
      {R"([{"transfer_id":"t","filename":"f","mimetype":"m","total_size":10,"total_chunks":1,"chunk_size":65536,"file_path":"/tmp/f","created_at":1}])",
       R"([{"transfer_id":"t","filename":"f","mimetype":"m","total_size":10,"total_chunks":1,"chunk_size":65536,"file_path":"/tmp/f","created_at":1,"folder_name":null,"rel_path":null,"history_id":null,"seq":0}])"},
      {R"([{"transfer_id":"t","filename":"f","mimetype":"m","total_size":10,"total_chunks":1,"chunk_size":65536,"file_path":"/tmp/f","created_at":1,"seq":-1}])",
       R"(invalid value: integer `-1`, expected u64 at line 1 column 146)"},
      {R"([{"transfer_id":"t","filename":"f","mimetype":"m","total_size":10,"total_chunks":1,"chunk_size":65536,"file_path":null,"created_at":1}])",
       R"(invalid type: null, expected path string at line 1 column 118)"},
      {R"([["t","f","m",1,1,1,"/p",2,"dir","dir/f","h",3]])",
       R"([{"transfer_id":"t","filename":"f","mimetype":"m","total_size":1,"total_chunks":1,"chunk_size":1,"file_path":"/p","created_at":2,"folder_name":"dir","rel_path":"dir/f","history_id":"h","seq":3}])"},
      {R"([["t","f","m",1,1,1,"/p",2]])",
       R"([{"transfer_id":"t","filename":"f","mimetype":"m","total_size":1,"total_chunks":1,"chunk_size":1,"file_path":"/p","created_at":2,"folder_name":null,"rel_path":null,"history_id":null,"seq":0}])"},
      {R"([["t","f","m",1,1,1,"/p"]])",
       R"(invalid length 7, expected struct PendingDownload with 12 elements at line 1 column 25)"},
      {R"({})",
       R"(invalid type: map, expected a sequence at line 1 column 0)"},
      // escapes, text beyond ASCII as it is and as escapes, keys in another order, a key that names no field
      {R"([{"seq":2,"extra":{"a":[1,{"b":null}]},"transfer_id":"t\"\\\/\b\f\n\r\t","filename":"\u00e9\ud83d\ude00 é😀","mimetype":"m","total_size":18446744073709551615,"total_chunks":0,"chunk_size":1,"file_path":"/tmp/caf\u00e9","created_at":-9223372036854775808,"folder_name":null,"rel_path":"d/\u0000"},
          {"transfer_id":"u","filename":"f","mimetype":"m","total_size":1,"total_chunks":1,"chunk_size":1,"file_path":"/p","created_at":1,"history_id":"h"}])",
       "[{\"transfer_id\":\"t\\\"\\\\/\\b\\f\\n\\r\\t\",\"filename\":\"é😀 é😀\",\"mimetype\":\"m\",\"total_size\":18446744073709551615,"
       "\"total_chunks\":0,\"chunk_size\":1,\"file_path\":\"/tmp/café\",\"created_at\":-9223372036854775808,\"folder_name\":null,"
       "\"rel_path\":\"d/\\u0000\",\"history_id\":null,\"seq\":2},"
       "{\"transfer_id\":\"u\",\"filename\":\"f\",\"mimetype\":\"m\",\"total_size\":1,\"total_chunks\":1,\"chunk_size\":1,\"file_path\":\"/p\","
       "\"created_at\":1,\"folder_name\":null,\"rel_path\":null,\"history_id\":\"h\",\"seq\":0}]"},
      // a required field missing from the second element spoils the whole list
      {R"([["t","f","m",1,1,1,"/p",2],{"transfer_id":"u","filename":"f","mimetype":"m","total_size":1,"total_chunks":1,"chunk_size":1,"created_at":1}])",
       R"(missing field `file_path` at line 1 column 139)"},
      // cut short inside a string, after an element, and after a comma
      {R"([["t","f","m",1,1,1,"/p)", R"(EOF while parsing a string at line 1 column 23)"},
      {R"([["t","f","m",1,1,1,"/p",2])", R"(EOF while parsing a list at line 1 column 27)"},
      {R"([["t","f","m",1,1,1,"/p",2],)", R"(EOF while parsing a value at line 1 column 28)"},
      {R"([["t","f","m",1,1,1,"/p",2],])", R"(trailing comma at line 1 column 29)"},
      {R"([["\udc00","f","m",1,1,1,"/p",2]])", R"(lone leading surrogate in hex escape at line 1 column 9)"},
      {"[[\"\xff\",\"f\",\"m\",1,1,1,\"/p\",2]]", "invalid unicode code point at line 1 column 5"},
      {R"([["t","f","m",1.5,1,1,"/p",2]])", R"(invalid type: floating point `1.5`, expected u64 at line 1 column 17)"},
};

TEST(Records, Envelope) { expect_reads<Envelope>(kEnvelopeCases); }
TEST(Records, LanClaim) { expect_reads<LanClaim>(kLanClaimCases); }
TEST(Records, CmdBody) { expect_reads<CmdBody>(kCmdBodyCases); }
TEST(Records, SealedToken) { expect_reads<SealedToken>(kSealedTokenCases); }
TEST(Records, ClipboardPayload) { expect_reads<ClipboardPayload>(kClipboardPayloadCases); }
TEST(Records, TransferInitRequest) { expect_reads<TransferInitRequest>(kTransferInitRequestCases); }
TEST(Records, MirrorMetadata) { expect_reads<MirrorMetadata>(kMirrorMetadataCases); }
TEST(Records, AppConfig) { expect_reads<AppConfig>(kAppConfigCases); }
TEST(Records, PairingSession) { expect_reads<PairingSession>(kPairingSessionCases); }
// Runs the same table through both readers, so the streaming one cannot drift from the whole-list
// one in its records or messages. A new case added to the table covers both.
TEST(Records, PendingDownloadList) {
  expect_reads<std::vector<PendingDownload>>(kPendingListCases);
  // One element at a time, as a long saved queue is read: the same records and the same error texts.
  for (const auto& c : kPendingListCases) {
    // Declared inside the loop so that every case starts with an empty list; otherwise records
    // from earlier cases would appear in the rewritten text.
    std::vector<PendingDownload> taken;
    // The callback receives each record as an rvalue and moves it into the list. The result r
    // carries only success or the error, so the records have to be gathered here.
    auto r = read_record_each<PendingDownload>(c.text, [&](PendingDownload&& d) { taken.push_back(std::move(d)); });
    // On failure only the error text is compared, and whatever the callback had already collected
    // is ignored. A caller that acts on records as they arrive cannot take from this test that
    // none are delivered before an error.
    EXPECT_EQ(r ? write_compact(taken) : r.error(), c.want) << c.text;
  }
}

// Reads a record out of a JSON value that has already been parsed, as when it sits under a key of
// a larger body.
TEST(Records, EnvelopeFromParsedValue) {
  auto body = parse_json(R"({"session_token_enc":{"n":"a","c":"b","ts":3,"seq":4}})");
  // ASSERT_TRUE ends the test here on a failed parse, so the dereference of body below cannot run
  // on an empty result.
  ASSERT_TRUE(body);
  auto e = read_record_value<Envelope>((*body)["session_token_enc"]);
  ASSERT_TRUE(e);
  EXPECT_EQ(write_compact(*e), R"({"n":"a","c":"b","ts":3,"seq":4})");
  // The message has no "at line ... column ..." ending, unlike the text reader's, because a parsed
  // value no longer carries its place in the source. Code that matches error texts must allow for
  // both forms.
  EXPECT_EQ(read_record_value<Envelope>(nlohmann::ordered_json("x")).error(),
            R"(invalid type: string "x", expected struct Envelope)");
}

TEST(Records, EnvelopeAsReplyValue) {
  // Inside a generic reply the keys come out in byte order.
  nlohmann::json reply;
  // The default nlohmann::json keeps object members in a sorted map, so the record's own order n,
  // c, ts, seq comes out as c, n, seq, ts. A receiver of such a reply must look members up by key
  // and not rely on the order that write_compact gives.
  reply["sealed"] = to_json_value(Envelope{.n = "N", .c = "C", .ts = 1, .seq = 2});
  EXPECT_EQ(reply.dump(), R"({"sealed":{"c":"C","n":"N","seq":2,"ts":1}})");
}

TEST(Records, StatusPayloads) {
  // Fields not named in the initializer take their defaults: the flags print as false and the
  // empty optionals as null. They are still written, so the set of keys stays the same whatever
  // the state.
  EXPECT_EQ(write_compact(AncsStatus{.phase = "off"}),
            R"({"phase":"off","enabled":false,"paired":false,"device_name":null,"message":null})");
  // Even the numbers are optional here, so a default record shows null and not 0 for width, height
  // and fps.
  EXPECT_EQ(write_compact(MirrorStatus{}),
            R"({"active":false,"device_name":null,"orientation":null,"width":null,"height":null,"fps":null,"started_at":null,"last_frame_at":null})");
  // Fills every field, to show that quotes and line breaks are escaped while the two UTF-8 bytes
  // of é pass through unchanged. The value -1 for started_at shows that the time is signed.
  EXPECT_EQ(write_compact(MirrorStatus{.active = true, .device_name = "Ann's \"phone\"\n\xc3\xa9",
                                       .orientation = "portrait", .width = 1170, .height = 2532,
                                       .fps = 30, .started_at = -1, .last_frame_at = 1700000000000}),
            "{\"active\":true,\"device_name\":\"Ann's \\\"phone\\\"\\n\xc3\xa9\",\"orientation\":"
            "\"portrait\",\"width\":1170,\"height\":2532,\"fps\":30,\"started_at\":-1,"
            "\"last_frame_at\":1700000000000}");
  EXPECT_EQ(write_compact(AncsStatus{.phase = "a\x1f\b/", .enabled = true, .message = "m"}),
            R"({"phase":"a\u001f\b/","enabled":true,"paired":false,"device_name":null,"message":"m"})");
}

// Pins the indented layout byte for byte, then reads it back and writes it again to show that
// nothing is lost on the way.
TEST(Records, AppConfigIsWrittenIndented) {
  AppConfig cfg{.pc_uuid = "0b7e6c1a-1111-4222-8333-444455556666",
                .pc_device_name = "DESK",
                .settings = {.minimize_to_tray = true, .auto_start = false,
                             .auto_sync_clipboard = true, .receive_dir = "C:\\In \"x\""},
                .server_port = 5000};
  // Two spaces are used per level, with one space after each colon and no line break after the
  // last brace. The receive_dir line is escaped twice, once for C++ and once for JSON: the stored
  // text C:\In "x" has its backslash and both quotes escaped in the output.
  const std::string want =
      "{\n"
      "  \"pc_uuid\": \"0b7e6c1a-1111-4222-8333-444455556666\",\n"
      "  \"pc_device_name\": \"DESK\",\n"
      "  \"settings\": {\n"
      "    \"minimize_to_tray\": true,\n"
      "    \"auto_start\": false,\n"
      "    \"auto_sync_clipboard\": true,\n"
      "    \"receive_dir\": \"C:\\\\In \\\"x\\\"\",\n"
      "    \"early_access\": false\n"
      "  },\n"
      "  \"server_port\": 5000\n"
      "}";
  EXPECT_EQ(write_pretty(cfg), want);
  auto back = read_record<AppConfig>(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(write_pretty(*back), want);

  // Without a receive folder the settings object has exactly four members.
  cfg.settings.receive_dir.reset();
  // With the optional reset, the key itself must disappear instead of turning into null. The text
  // search shows that it is gone, and the parsed size of 4 counts the three required flags plus
  // early_access.
  auto text = write_pretty(cfg);
  EXPECT_EQ(text.find("receive_dir"), std::string::npos);
  auto value = parse_json(text);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["settings"].size(), 4u);
  // The shorter text must also read back to an empty optional, so a second write gives the same
  // bytes and no key returns as null.
  EXPECT_EQ(write_pretty(*read_record<AppConfig>(text)), text);
}

// An unset peer_public_key is written as null in the indented form, in contrast to receive_dir in
// the settings, which is dropped. Whether an empty optional is written depends on the field and
// not on the writer used.
TEST(Records, PairingSessionIsWrittenIndented) {
  PairingSession s{.user_id = "id", .user_email = "a@b.c", .device_type = "phone",
                   .device_name = "iPhone", .phone_uuid = "p", .pc_uuid = "c",
                   .paired_at = 1700000000};
  EXPECT_EQ(write_pretty(s),
            "{\n  \"user_id\": \"id\",\n  \"user_email\": \"a@b.c\",\n  \"device_type\": \"phone\",\n"
            "  \"device_name\": \"iPhone\",\n  \"phone_uuid\": \"p\",\n  \"pc_uuid\": \"c\",\n"
            "  \"paired_at\": 1700000000,\n  \"peer_public_key\": null\n}");
}

TEST(Records, PendingDownloadsAreWrittenCompact) {
  std::vector<PendingDownload> queue;
  // The writer that can fail returns a result to unwrap, and an empty queue is a success that
  // gives "[]", not an error or an empty string.
  EXPECT_EQ(*try_write_compact(queue), "[]");
  queue.push_back({.transfer_id = "t", .filename = "f.txt", .mimetype = "text/plain",
                   .total_size = 10, .total_chunks = 1, .chunk_size = 65536,
                   .file_path = "/home/me/f.txt", .created_at = 1700000000, .seq = 4});
  const std::string want =
      R"([{"transfer_id":"t","filename":"f.txt","mimetype":"text/plain","total_size":10,"total_chunks":1,"chunk_size":65536,"file_path":"/home/me/f.txt","created_at":1700000000,"folder_name":null,"rel_path":null,"history_id":null,"seq":4}])";
  EXPECT_EQ(*try_write_compact(queue), want);
  // Feeds the expected text through the reader and the plain writer, so both writers must agree on
  // the layout for records whose paths are valid.
  EXPECT_EQ(write_compact(*read_record<std::vector<PendingDownload>>(want)), want);

  // A path that is not valid Unicode fails the whole write.
  queue.push_back(queue.front());
  // Only the copy at the end gets the bad path, so the first record could still be written. The
  // byte 0xff never occurs in UTF-8; the dot after it also ends the C++ hex escape, which would
  // otherwise swallow a following hex digit.
  queue.back().file_path = std::filesystem::path("/tmp/bad\xff.txt");
  // The caller gets the error in place of the text, so no shortened list without the bad record is
  // returned.
  EXPECT_EQ(try_write_compact(queue).error(), "path contains invalid UTF-8 characters");
}

// These records are checked in the writing direction only. The exact strings fix the key order and
// show that flags left unset print as false and an unset network_name as null.
TEST(Records, WrittenOnlyRecords) {
  EXPECT_EQ(write_compact(PairingQrPayload{.pc_ip = "192.168.1.20", .port = 5000,
                                           .pc_uuid = "u", .pc_device_name = "DESK",
                                           .token = "t", .session_token = "ab", .expires_at = 60}),
            R"({"pc_ip":"192.168.1.20","port":5000,"pc_uuid":"u","pc_device_name":"DESK","token":"t","session_token":"ab","expires_at":60})");
  EXPECT_EQ(write_compact(NetworkInfo{.metered = true}),
            R"({"metered":true,"public_network":false,"network_name":null,"iphone_hotspot":false})");
}

// The rule hooks: another key, a default when absent, a field left out when none.
struct Renamed {
  std::string id;
  std::optional<std::string> note;
  // The default is true on purpose for telling cases apart: a flag that merely got zeroed when its
  // key is absent would print false and fail the checks below.
  bool flag = true;
};
// Boost.Describe finds a type's member list through the type's own namespace, so the macro has to
// stand beside the struct in the unnamed namespace. A member left out of the list would be unknown
// to code that walks the description; the expected output follows the order given here.
BOOST_DESCRIBE_STRUCT(Renamed, (), (id, note, flag))

}  // namespace

// A specialization cannot be declared inside the unnamed namespace, which is why that namespace is
// closed above and reopened below. It must also come before the first use that would instantiate
// the rules for Renamed, so it has to stay ahead of the test.
template <>
struct record_rules<Renamed> {
  // Replaces the C++ type name in messages: reading 7 reports "expected struct Thing".
  static constexpr std::string_view name = "Thing";
  // Lets every member be absent and keep its initializer, in both the object and the array form:
  // {} and [] each give an empty id and a true flag. It covers absence only, so an explicit null
  // for flag is still an error.
  static constexpr bool all_keep_default = true;
  // Only members that depart from the usual handling need an entry. The flag member has none and
  // keeps its own name as key. Entries refer to a member by its name as text, so renaming a member
  // means changing the string here too.
  static constexpr FieldRule fields[] = {
      {.field = "id", .key = "thing_id"},
      {.field = "note", .omit_when_none = true},
  };
};

namespace {

TEST(Records, RuleHooks) {
  // A renamed member answers only to its new key: {"id":"a"} is treated as holding an unknown key,
  // and id stays empty. Messages use the new key as well, as the duplicate case shows, with column
  // 26 at the end of the second "thing_id". An unset note is missing from the output, but a given
  // one is written in its usual place.
  expect_reads<Renamed>({
      {R"({})", R"({"thing_id":"","flag":true})"},
      {R"({"thing_id":"a","note":"n","flag":false})", R"({"thing_id":"a","note":"n","flag":false})"},
      {R"({"id":"a"})", R"({"thing_id":"","flag":true})"},
      {R"({"flag":null})", "invalid type: null, expected a boolean at line 1 column 12"},
      {R"({"thing_id":"a","thing_id":"b"})", "duplicate field `thing_id` at line 1 column 26"},
      {R"([])", R"({"thing_id":"","flag":true})"},
      {R"(7)", "invalid type: integer `7`, expected struct Thing at line 1 column 1"},
  });
}

}  // namespace
}  // namespace hl
