// Deciphering of the task files that the client daemon enciphers with the
// task secret.  Both use a block cipher in counter mode (no padding: the
// plain text has the length of the file); the key is the task secret cut or
// padded with zero bytes to 32 bytes.
#pragma once

#include <string>

namespace kv_task_cipher {

// The 32-byte key made from a task secret.
std::string key_from_secret(std::string const& secret);

// The module specials file: Camellia-256, counter block starting at the
// 16 ASCII characters "d90c2%&*5a8e3f6b", incremented as one 128-bit
// big-endian number.  Throws std::runtime_error when the cipher is not
// available from the crypto library.
std::string decipher_module_specials(std::string const& secret, std::string const& data);

// The client-defined storages file: Kuznyechik (GOST R 34.12-2015) in
// counter mode, the counter block starting at the two bytes "pT" followed by
// zero bytes.  The cipher comes from the GOST provider of OpenSSL, loaded
// into a library context of its own (the rest of the process keeps the
// default one).  Throws std::runtime_error when the provider or the cipher is
// not available.
std::string decipher_client_defined_storages(std::string const& secret, std::string const& data);

// The text of a deciphered file: up to its first zero byte, if any.
std::string text_up_to_nul(std::string const& plain);

}  // namespace kv_task_cipher
