// The posted envelope's conversion: delivered text byte for byte (key order,
// escapes, hex, numbers), which member wins when one is given twice, and every
// refusal with its answer text and in the order the checks have always run.
#include "api/envelope_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qn::relay {
namespace {

using namespace std::string_view_literals;

// One posted envelope and the whole answer wanted for it, flattened to a single text so that
// accepted and refused rows can share a table. Both views are built with the sv suffix, which
// takes the literal's full length: the row whose recipient holds an escaped NUL expects a real NUL
// byte in its OK text, and a view made from a plain char pointer would end there. The sender id is
// the first 16 characters of the sender text, so 0123456789abcdefabc shows as 0123456789abcdef in
// that field and stays whole as sender_pk in the delivered text.
struct Case {
  std::string_view posted;
  // "OK <to>|<id>|<sender id>|<delivered>" or "ERR <answer text>"
  std::string_view expected;
};

// The expected texts are what the relay has always answered and pushed.
constexpr Case kCases[] = {
    {"{\"ciphertext\":[0,1,127,128,255],\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102,97,98,99],\"id\":\"m1\",\"message_number\":7,\"nonce\":[16,32],\"to\":\"bob\",\"type\":\"Message\"}"sv,
     "OK bob|m1|0123456789abcdef|{\"ciphertext\":\"00017f80ff\",\"id\":\"m1\",\"message_number\":7,\"nonce\":\"1020\",\"sender_pk\":\"0123456789abcdefabc\",\"timestamp\":1234,\"to\":\"bob\",\"type\":\"message\"}"sv},
    {"{\"type\":\"ContactHello\",\"to\":\"bob\",\"id\":\"h1\",\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102],\"sender_name\":\"Al\\\"ice\\\\ \\n\\t\\u0001\\u001f\\u007f \303\251 \360\237\230\200 /\",\"ephemeral_key\":[1,2],\"used_otk_id\":\"k\"}"sv,
     "OK bob|h1|0123456789abcdef|{\"ephemeral_key\":\"0102\",\"id\":\"h1\",\"sender_name\":\"Al\\\"ice\\\\ \\n\\t\\u0001\\u001f\177 \303\251 \360\237\230\200 /\",\"sender_pk\":\"0123456789abcdef\",\"timestamp\":1234,\"to\":\"bob\",\"type\":\"contact_hello\",\"used_otk_id\":\"k\"}"sv},
    {"{\"type\":\"PreKeyMessage\",\"to\":\"b\\u0000b\",\"id\":\"p\",\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102,195,169],\"ciphertext\":\"legacy-text\",\"message_number\":-3,\"extra\":{\"a\":[1,[2]]}}"sv,
     "OK b\000b|p|0123456789abcdef|{\"ciphertext\":\"legacy-text\",\"id\":\"p\",\"message_number\":-3,\"sender_pk\":\"0123456789abcdef\303\251\",\"timestamp\":1234,\"to\":\"b\\u0000b\",\"type\":\"prekey_message\"}"sv},
    {"{\"ciphertext\":\"00ff\",\"id\":\"l1\",\"nonce\":\"0a0a\",\"sender_pk\":\"ffff0000ffff0000abc\",\"to\":\"bob\"}"sv,
     "OK bob|l1|ffff0000ffff0000|{\"ciphertext\":\"00ff\",\"id\":\"l1\",\"nonce\":\"0a0a\",\"sender_pk\":\"ffff0000ffff0000abc\",\"timestamp\":1234,\"to\":\"bob\",\"type\":\"message\"}"sv},
    {"{\"ciphertext\":[1],\"ciphertext\":[2,3],\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102],\"id\":\"dup\",\"to\":\"x\",\"to\":\"bob\",\"type\":\"Message\"}"sv,
     "OK bob|dup|0123456789abcdef|{\"ciphertext\":\"0203\",\"id\":\"dup\",\"sender_pk\":\"0123456789abcdef\",\"timestamp\":1234,\"to\":\"bob\",\"type\":\"message\"}"sv},
    {"{\"ciphertext\":[],\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102],\"id\":\"e\",\"to\":\"bob\",\"type\":\"Message\",\"message_number\":18446744073709551615}"sv,
     "OK bob|e|0123456789abcdef|{\"ciphertext\":\"\",\"id\":\"e\",\"message_number\":18446744073709551615,\"sender_pk\":\"0123456789abcdef\",\"timestamp\":1234,\"to\":\"bob\",\"type\":\"message\"}"sv},
    {"[1,2]"sv,
     "ERR envelope must be a JSON object"sv},
    {"\"text\""sv,
     "ERR envelope must be a JSON object"sv},
    {"{\"to\":\"bob\""sv,
     "ERR malformed JSON"sv},
    {"{\"to\":5,\"id\":\"x\"}"sv,
     "ERR 'to' must be a string"sv},
    {"{\"to\":\"bob\"}"sv,
     "ERR 'id' must be a string"sv},
    {"{\"to\":\"bob\",\"id\":\"\"}"sv,
     "ERR 'id' must hold 1 to 128 characters"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":5}"sv,
     "ERR 'type' must be a string"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Other\"}"sv,
     "ERR unknown envelope type"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"ciphertext\":[256],\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102]}"sv,
     "ERR 'ciphertext' must hold integers 0 to 255"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"ciphertext\":[-1],\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102]}"sv,
     "ERR 'ciphertext' must hold integers 0 to 255"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"ciphertext\":[1.0],\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102]}"sv,
     "ERR 'ciphertext' must hold integers 0 to 255"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"ciphertext\":[[1]],\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102]}"sv,
     "ERR 'ciphertext' must hold integers 0 to 255"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"nonce\":{},\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102]}"sv,
     "ERR 'nonce' must be a byte array or a string"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"nonce\":null,\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102]}"sv,
     "ERR 'nonce' must be a byte array or a string"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\"}"sv,
     "ERR 'from_sealed_cert' is required"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"from_sealed_cert\":\"abc\"}"sv,
     "ERR 'from_sealed_cert' must be a byte array"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"from_sealed_cert\":[300]}"sv,
     "ERR 'from_sealed_cert' must hold integers 0 to 255"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"from_sealed_cert\":[255,254]}"sv,
     "ERR 'from_sealed_cert' must be UTF-8 text"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"from_sealed_cert\":[]}"sv,
     "ERR 'from_sealed_cert' must hold 1 to 128 characters"sv},
    {"{\"to\":\"bob\",\"id\":\"x\"}"sv,
     "ERR 'sender_pk' is required"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"sender_pk\":7}"sv,
     "ERR 'sender_pk' must be a string"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"sender_pk\":\"\"}"sv,
     "ERR 'sender_pk' must hold 1 to 128 characters"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"sender_pk\":\"0123456789abcdef\",\"sender_name\":1}"sv,
     "ERR 'sender_name' must be a string"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"sender_pk\":\"0123456789abcdef\",\"message_number\":1.5}"sv,
     "ERR 'message_number' must be an integer"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"sender_pk\":\"0123456789abcdef\",\"message_number\":\"1\"}"sv,
     "ERR 'message_number' must be an integer"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"sender_pk\":\"0123456789abcdef\",\"ciphertext\":true}"sv,
     "ERR 'ciphertext' must be a byte array or a string"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":null,\"sender_pk\":\"0123456789abcdef\"}"sv,
     "ERR 'type' must be a string"sv},
    {"{\"to\":\"bob\",\"id\":\"\\ud800\"}"sv,
     "ERR malformed JSON"sv},
    {"{\"to\": \"bob\", \"id\": \"\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\", \"sender_pk\": \"0123456789abcdef\"}"sv,
     "OK bob|\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251|0123456789abcdef|{\"id\":\"\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\",\"sender_pk\":\"0123456789abcdef\",\"timestamp\":1234,\"to\":\"bob\",\"type\":\"message\"}"sv},
    {"{\"to\": \"bob\", \"id\": \"\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\", \"sender_pk\": \"0123456789abcdef\"}"sv,
     "ERR 'id' must hold 1 to 128 characters"sv},
    {"{\"to\": \"bob\", \"id\": \"x\", \"type\": \"Message\", \"from_sealed_cert\": [97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97]}"sv,
     "ERR 'from_sealed_cert' must hold 1 to 128 characters"sv},
    {"{\"to\": \"bob\", \"id\": \"x\", \"type\": \"Message\", \"from_sealed_cert\": [97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97, 97], \"ciphertext\": [200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200]}"sv,
     "OK bob|x|aaaaaaaaaaaaaaaa|{\"ciphertext\":\"c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8c8\",\"id\":\"x\",\"sender_pk\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"timestamp\":1234,\"to\":\"bob\",\"type\":\"message\"}"sv},
    // A sender must name its user id first: acknowledgements match on it.
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"from_sealed_cert\":[97,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169,195,169]}"sv,
     "ERR 'from_sealed_cert' must start with the sender's user id (16 lowercase hex digits)"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,65,66,67,68,69,70,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48,48]}"sv,
     "ERR 'from_sealed_cert' must start with the sender's user id (16 lowercase hex digits)"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,195,169]}"sv,
     "ERR 'from_sealed_cert' must start with the sender's user id (16 lowercase hex digits)"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"Message\",\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101]}"sv,
     "ERR 'from_sealed_cert' must start with the sender's user id (16 lowercase hex digits)"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"sender_pk\":\"k\"}"sv,
     "ERR 'sender_pk' must start with the sender's user id (16 lowercase hex digits)"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"sender_pk\":\"ffff0000ffff000\303\251\"}"sv,
     "ERR 'sender_pk' must start with the sender's user id (16 lowercase hex digits)"sv},
    {"{\"to\":\"bob\",\"id\":\"x\",\"sender_pk\":\" 0123456789abcdef\"}"sv,
     "ERR 'sender_pk' must start with the sender's user id (16 lowercase hex digits)"sv},
    // A greeting's name is bounded in characters, not bytes.
    {"{\"to\":\"bob\",\"id\":\"x\",\"type\":\"ContactHello\",\"from_sealed_cert\":[48,49,50,51,52,53,54,55,56,57,97,98,99,100,101,102],\"sender_name\":\"\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\303\251\"}"sv,
     "ERR 'sender_name' must hold at most 256 characters"sv},
};

// Compares text rather than parsed JSON, which pins details a parser would hide. Delivered members
// stand in alphabetical order whatever order they were posted in, byte arrays become lowercase hex
// (0, 1, 127, 128, 255 gives 00017f80ff), and a ciphertext posted as a string passes unchanged. A
// message_number keeps its exact digits, as -3 and 18446744073709551615 show, while 1.5 and a
// quoted 1 are refused. The unknown member extra is accepted but does not reach the delivered
// text.
TEST(EnvelopeConvert, DeliveredFormAndRefusals) {
  // When adding rows, mind which check answers first: to, id and type come before the sender, so
  // an envelope holding only a recipient is told about id and not about its missing sender. The
  // presence of type then picks the sender's member: with it, from_sealed_cert as bytes; without
  // it, sender_pk as a string, delivered with type message. A null type counts as present and is
  // refused. Of repeated members the last one counts: to given as x and then bob goes to bob, and
  // ciphertext [1] followed by [2,3] delivers 0203.
  for (const auto& c : kCases) {
    // The second argument comes out as the delivered timestamp. Passing a fixed 1234 instead of a
    // clock reading is what lets the OK rows be compared byte for byte; changing it here means
    // changing the timestamp in each of those rows.
    auto result = convert_envelope(c.posted, 1234);
    std::string got;
    // The result holds either a refusal or a converted envelope, and get_if yields null when it is
    // not the refusal, so this test also chooses the prefix. A refusal expected as OK, or the
    // reverse, therefore fails on the first characters of the text.
    if (auto* e = std::get_if<EnvelopeError>(&result)) {
      got = "ERR " + e->message;
    } else {
      // Throws if the result ever held some third alternative, so a new kind of outcome would fail
      // the test loudly instead of being read as an envelope. The reference points into result,
      // which lives until the end of this turn of the loop.
      const auto& env = std::get<ConvertedEnvelope>(result);
      // The parts are joined without escaping, so a row should not use the bar character in its
      // recipient or ids, or the boundaries between fields become unclear. The sender id is
      // printed apart from the delivered text because it is not a member of that text, which
      // carries only the full sender_pk.
      got = "OK " + env.to + "|" + env.id + "|" + env.sender_id + "|" + env.delivered;
    }
    // A non-fatal check, so one wrong row does not hide the ones after it. Rows have no names,
    // which is why the posted text is printed to identify the failing one. The comparison goes by
    // length and so covers the bytes after an embedded NUL too.
    EXPECT_EQ(got, c.expected) << "posted: " << c.posted;
  }
}

// What an acknowledgement request's "acks" reads as, in the same pass as the
// rest of the frame: "list <count>: <entry> ..." or "not a list", each entry
// "{id sender type unreadable}" with "-" absent, "s:<text>", "b:0|1" or "?" for
// another kind, or "value" for an entry that is not an object.
std::string describe(const AckList& acks) {
  // Answers before count and items are looked at, since they mean something only for a list. A
  // missing acks and one of the wrong type, such as an object or a string, read the same here,
  // whereas an empty array is still a list and gives "list 0:".
  if (!acks.is_array) return "not a list";
  // The return type is spelled out because the branches return both string literals and
  // std::string, from which a lambda cannot deduce one common type.
  auto member = [](const AckMember& m) -> std::string {
    switch (m.kind) {
      case AckMember::Kind::Absent: return "-";
      // The prefix keeps strings apart from the other kinds: an unreadable member sent as the
      // string yes prints s:yes and cannot pass for the boolean b:1, and a string holding only a
      // question mark would print s:? instead of the mark for another kind.
      case AckMember::Kind::String: return "s:" + m.text;
      // A false flag must stay distinct from a missing one: {"unreadable":false} prints b:0 in the
      // last place, while an entry without the member prints a dash there.
      case AckMember::Kind::Boolean: return m.flag ? "b:1" : "b:0";
      // Numbers, nulls, arrays and objects all end here; the cases below send each of them. A null
      // is therefore a member that is present with an unusable value, not an absent one:
      // "receipt_type":null prints a question mark, not a dash.
      case AckMember::Kind::Other: return "?";
    }
    // Reached only if kind holds a value outside the four cases. Without it control could run off
    // the end of a lambda that must return a string, which is undefined behaviour.
    return "";
  };
  // Prints the reader's own count, not items.size(), because the two are separate facts: the count
  // covers each entry sent, while the stored entries stop at a bound. In the short lists below
  // they agree, so a count that drifted from the entries would show up in the text.
  std::string out = "list " + std::to_string(acks.count) + ":";
  for (const auto& a : acks.items) {
    // An entry that is not an object still takes its place in the list, so positions and count
    // keep matching what was sent. For [1,"x",[{"message_id":"z"}],null,{"unreadable":false}] this
    // prints value four times before the one real entry, and the object nested in the inner array
    // adds nothing.
    if (!a.is_object) {
      out += " value";
      continue;
    }
    // The four places are fixed and a dash fills an empty one, so a value stored under the wrong
    // member changes the text. An entry with message_id m and sender_pk s prints as {s:m s:s - -}.
    // The leading space belongs to each entry, which leaves an empty list as "list 0:" with
    // nothing after the colon.
    out += " {" + member(a.message_id) + " " + member(a.sender_pk) + " " +
           member(a.receipt_type) + " " + member(a.unreadable) + "}";
  }
  return out;
}

// Covers what a reader working in one pass can easily get wrong: a list that arrives before the
// member naming the request, and nested names that look like wanted ones. A message_id inside
// extra must not replace the entry's own m2, and an object given as the message_id itself counts
// as another kind, not as the text within it.
TEST(EnvelopeConvert, AcknowledgementsReadInOnePass) {
  // Repeats are resolved at two levels. Within an entry, message_id m1 followed by m2 keeps m2. At
  // the top level a second acks replaces the first completely: [{"message_id":"a"}] followed by
  // [{"message_id":"b"},2] must give two entries, b and a bare value, so both the count and the
  // stored entries have to start afresh rather than add up to three.
  const struct {
    // The frames are raw strings, so their JSON quotes need no escaping. The long one is split
    // over several literals that the language joins without any separator, so the commas between
    // members have to be inside the pieces.
    std::string_view frame;
    std::string_view expected;
  } cases[] = {
      {R"({"request":"ack","request_id":1,"acks":[{"message_id":"m","sender_pk":"s"}]})",
       "list 1: {s:m s:s - -}"},
      // The list may come before the request's kind; every kind of member value.
      {R"({"acks":[{"message_id":"m1","message_id":"m2","sender_pk":7,"receipt_type":"delivered",)"
       R"("unreadable":true,"extra":{"message_id":"no","a":[1,{"b":2}]}},)"
       R"({"message_id":{"message_id":"in"},"sender_pk":["x"],"receipt_type":null,"unreadable":"yes"}],)"
       R"("request":"ack","request_id":"r"})",
       "list 2: {s:m2 ? s:delivered b:1} {? ? ? s:yes}"},
      // Entries that are not objects, an object inside one of them not read.
      {R"({"request":"ack","acks":[1,"x",[{"message_id":"z"}],null,{"unreadable":false}]})",
       "list 5: value value value value {- - - b:0}"},
      {R"({"request":"ack","acks":[]})", "list 0:"},
      {R"({"request":"ack","acks":{"message_id":"m","sender_pk":"s"}})", "not a list"},
      {R"({"request":"ack","acks":"m"})", "not a list"},
      {R"({"request":"ack"})", "not a list"},
      // Only the top level's "acks" is the list; given twice, the last counts.
      {R"({"request":"ack","extra":{"acks":[{"message_id":"m"}]}})", "not a list"},
      {R"({"acks":[{"message_id":"a"}],"request":"ack","acks":[{"message_id":"b"},2]})",
       "list 2: {s:b - - -} value"},
  };
  for (const auto& c : cases) {
    const PushRequest request = read_push_request(c.frame, 1234);
    // Without this check a frame that failed to parse could leave acks empty and still satisfy a
    // row expecting "not a list". It also states a rule: acks of the wrong type, or none at all,
    // does not make the frame itself malformed.
    EXPECT_FALSE(request.malformed) << c.frame;
    // The whole list is compared as one text, so a failure shows the count, the order and the kind
    // of each member together. The frame is printed because the rows have no names.
    EXPECT_EQ(describe(request.acks), c.expected) << "frame: " << c.frame;
  }
}

// A long list must not make the reader store an entry for each element, yet its true length must
// stay known. The test needs 1000 to be larger than kMaxAcksPerRequest: if that limit were raised
// to 1000 or beyond, there would be too few entries to reach the bound and the last expectation
// would fail, so the loop would have to grow with it.
TEST(EnvelopeConvert, AcknowledgementListKeepsItsCountButBoundedEntries) {
  std::string frame = R"({"request":"ack","acks":[)";
  // Only the first entry goes without a leading comma, since JSON allows none after the opening
  // bracket. Two turns give [{"message_id":"m"},{"message_id":"m"} and the line after the loop
  // closes both the list and the frame.
  for (int i = 0; i < 1000; ++i) frame += i ? R"(,{"message_id":"m"})" : R"({"message_id":"m"})";
  frame += "]}";
  const PushRequest request = read_push_request(frame, 1234);
  // Counting goes on after storing has stopped, so this is the number sent and not the number
  // kept.
  EXPECT_EQ(request.acks.count, 1000u);
  // One entry more than the limit is kept, so the stored entries alone already show that a list
  // went over it. Code that walks items must not take their number for the length of the list;
  // that is what count is for.
  EXPECT_EQ(request.acks.items.size(), kMaxAcksPerRequest + 1);
}

}  // namespace
}  // namespace qn::relay
