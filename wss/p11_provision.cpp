// Provisioning a token from files and checking its RSA operations against OpenSSL's.

#include "p11_info.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "openssl_owners.h"

namespace {

// Relative paths, so fopen resolves them against the process's working directory.
const char* const public_key_file = "PubKey.pub";
const char* const private_key_file = "PriKey.pri";
const char* const data_file = "data.txt";
// Largest data object value that is imported from data_file or read back in TestReadData.
constexpr CK_ULONG max_data = 1024;
constexpr CK_ULONG max_component = 1024;  // bytes read back per big number of a token key
// Eleven bytes, with no terminator, that TestWriteData stores as the Data object's value.
const CK_BYTE written_data[] = {'h', 'e', 'l', 'l', 'o', ' ', 'c', 'h', 'i', 'n', 'a'};

// These are non-const because CK_ATTRIBUTE.pValue is a non-const pointer, and the templates here
// point at them.
CK_BBOOL yes = CK_TRUE;
CK_BBOOL no = CK_FALSE;
CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
CK_OBJECT_CLASS data_class = CKO_DATA;
CK_KEY_TYPE rsa_type = CKK_RSA;

// Labels are passed without their terminating NUL.
CK_ATTRIBUTE label_of(const char* label)
{
    // The const_cast only satisfies pValue's type; every template built with this is passed to the
    // module as input.
    return {CKA_LABEL, const_cast<char*>(label), std::strlen(label)};
}

// The attribute points into the vector, so the vector must outlive it and must not be resized
// while the attribute is in use.
CK_ATTRIBUTE bytes_of(CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>& bytes)
{
    return {type, bytes.data(), bytes.size()};
}

using pkey_ptr = openssl_ptr<EVP_PKEY>;
using pkey_ctx_ptr = openssl_ptr<EVP_PKEY_CTX>;
using bn_ptr = openssl_ptr<BIGNUM>;

// The first _ReadFile call has no room, so it only reports the file size. A missing file leaves
// size 0, the second read fails and an empty vector results. The extra byte keeps the buffer
// allocated when the file is empty.
std::vector<unsigned char> file_bytes(const char* path)
{
    CK_ULONG size = 0;
    p11_info::_ReadFile(path, nullptr, &size);
    std::vector<unsigned char> bytes(size + 1);
    if (!p11_info::_ReadFile(path, bytes.data(), &size))
        return {};
    bytes.resize(size);
    return bytes;
}

// Takes ownership of key. Null stays null, and a key of any other type is freed and null is
// returned.
pkey_ptr rsa_only(EVP_PKEY* key)
{
    pkey_ptr owned(key);
    if (owned && !EVP_PKEY_is_a(owned.get(), "RSA"))
        owned.reset();
    return owned;
}

pkey_ptr read_public_key()
{
    std::vector<unsigned char> der = file_bytes(public_key_file);
    const unsigned char* cursor = der.data();
    // Parses DER SubjectPublicKeyInfo; an empty or unparsable file yields null.
    return rsa_only(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
}

pkey_ptr read_private_key()
{
    std::vector<unsigned char> der = file_bytes(private_key_file);
    const unsigned char* cursor = der.data();
    pkey_ptr key = rsa_only(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size())));
    // The DER bytes hold private key material, so they are wiped before the vector frees them,
    // whether or not parsing succeeded.
    OPENSSL_cleanse(der.data(), der.size());
    return key;
}

// A component as unsigned big-endian bytes of the minimal length; false when it is missing.
bool component(const EVP_PKEY* key, const char* name, std::vector<unsigned char>& bytes)
{
    BIGNUM* raw = nullptr;
    // On success, EVP_PKEY_get_bn_param hands over a newly allocated BIGNUM, which number then
    // owns.
    if (!EVP_PKEY_get_bn_param(key, name, &raw))
        return false;
    bn_ptr number(raw);
    // Minimal big-endian length. A 2048-bit modulus gives 256 bytes, and the exponent 65537, which
    // is 17 bits, gives 3.
    int expected = (BN_num_bits(number.get()) + 7) / 8;
    bytes.assign(static_cast<size_t>(expected), 0);
    return BN_bn2bin(number.get(), bytes.data()) == expected;
}

// The components of a key, in the order of `names`; false when one is missing.
bool components(const EVP_PKEY* key, std::initializer_list<const char*> names,
                std::vector<std::vector<unsigned char>>& values)
{
    // Every slot exists before filling starts. On an early failure the later entries stay empty,
    // and callers still cleanse the whole set.
    values.assign(names.size(), {});
    size_t i = 0;
    for (const char* name : names)
        if (!component(key, name, values[i++]))
            return false;
    return true;
}

// Wipes each component in place before its vector releases the memory.
void cleanse(std::vector<std::vector<unsigned char>>& values)
{
    for (auto& value : values)
        OPENSSL_cleanse(value.data(), value.size());
}

// A context for one operation of `key`, with PKCS #1 v1.5 padding; for signatures also the
// MD5+SHA-1 value that is signed without a DigestInfo.
pkey_ctx_ptr rsa_context(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*), bool signature)
{
    // A null key, for example from an unreadable key file, yields a null context.
    if (key == nullptr)
        return nullptr;
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return nullptr;
    if (signature && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5_sha1()) <= 0)
        return nullptr;
    return ctx;
}

using one_shot_t = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// The key is taken by value, so it is freed when the call returns. On input *out_length is out's
// capacity, and on success it becomes the bytes written; on failure it is left unchanged. For
// signing, the input must be the 36-byte MD5+SHA-1 value that the context expects.
BOOL openssl_one_shot(pkey_ptr key, int (*init)(EVP_PKEY_CTX*), one_shot_t run, bool signature, const CK_BYTE* in,
                      CK_ULONG in_length, CK_BYTE_PTR out, CK_ULONG_PTR out_length)
{
    if (out == nullptr || out_length == nullptr)
        return 0;
    pkey_ctx_ptr ctx = rsa_context(key.get(), init, signature);
    size_t length = *out_length;
    if (!ctx || run(ctx.get(), out, &length, in, in_length) <= 0)
        return 0;
    *out_length = length;
    return 1;
}

// Builds a public-only RSA key from big-endian modulus and exponent bytes; any failed step yields
// null.
pkey_ptr public_key_from(std::vector<unsigned char>& modulus, std::vector<unsigned char>& exponent)
{
    bn_ptr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    bn_ptr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    openssl_ptr<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
    if (!n || !e || !build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return nullptr;
    openssl_ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return pkey_ptr(key);
}

}  // namespace

// Asks for a single handle, so found_count is 1 exactly when at least one object matches, and the
// first match is returned even when several do. C_FindObjectsFinal runs whenever the init
// succeeded, so the session is never left inside a search.
bool p11_info::find_one(CK_SESSION_HANDLE Session, CK_ATTRIBUTE* search, CK_ULONG count, CK_OBJECT_HANDLE& found)
{
    if (_functions->C_FindObjectsInit(Session, search, count) != CKR_OK)
        return false;
    CK_ULONG found_count = 0;
    CK_RV rv = _functions->C_FindObjects(Session, &found, 1, &found_count);
    _functions->C_FindObjectsFinal(Session);
    return rv == CKR_OK && found_count == 1;
}

// Callers pass a leading prefix of the object's own attributes as the search. At most one existing
// match is destroyed, a failed destroy stops before creation, and no match goes straight to
// creation.
BOOL p11_info::replace_object(CK_SESSION_HANDLE Session, CK_ATTRIBUTE* search, CK_ULONG search_count,
                              CK_ATTRIBUTE* object, CK_ULONG object_count)
{
    CK_OBJECT_HANDLE existing = CK_INVALID_HANDLE;
    if (find_one(Session, search, search_count, existing) && _functions->C_DestroyObject(Session, existing) != CKR_OK)
        return 0;
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    return _functions->C_CreateObject(Session, object, object_count, &created) == CKR_OK ? 1 : 0;
}

BOOL p11_info::ImportPubKey(CK_SESSION_HANDLE Session)
{
    pkey_ptr key = read_public_key();
    std::vector<std::vector<unsigned char>> parts;
    // Only the modulus and public exponent are taken from the file.
    if (!key || !components(key.get(), {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E}, parts))
        return 0;
    CK_ATTRIBUTE object[] = {
        {CKA_CLASS, &public_class, sizeof public_class},
        {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type},
        {CKA_TOKEN, &yes, sizeof yes},
        label_of("PubKey"),
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        bytes_of(CKA_MODULUS, parts[0]),
        bytes_of(CKA_PUBLIC_EXPONENT, parts[1]),
    };
    // Replaces by class, key type, token flag and the "PubKey" label, which are the first four
    // attributes.
    return replace_object(Session, object, 4, object, 9);
}

BOOL p11_info::ImportPriKey(CK_SESSION_HANDLE Session)
{
    pkey_ptr key = read_private_key();
    std::vector<std::vector<unsigned char>> parts;
    // OpenSSL's FACTOR1/2, EXPONENT1/2 and COEFFICIENT1 are p, q, dP, dQ and qInv. Their order
    // here must match the parts indexes used for CKA_PRIME_1 through CKA_COEFFICIENT below.
    bool complete = key && components(key.get(),
                                      {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_FACTOR1,
                                       OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_D,
                                       OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                       OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
                                      parts);
    BOOL result = 0;
    if (complete) {
        CK_ATTRIBUTE object[] = {
            {CKA_CLASS, &private_class, sizeof private_class},
            {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type},
            {CKA_TOKEN, &yes, sizeof yes},
            label_of("PriKey"),
            {CKA_DECRYPT, &yes, sizeof yes},
            {CKA_SIGN, &yes, sizeof yes},
            {CKA_PRIVATE, &yes, sizeof yes},
            bytes_of(CKA_MODULUS, parts[0]),
            bytes_of(CKA_PUBLIC_EXPONENT, parts[1]),
            bytes_of(CKA_PRIME_1, parts[2]),
            bytes_of(CKA_PRIME_2, parts[3]),
            bytes_of(CKA_PRIVATE_EXPONENT, parts[4]),
            bytes_of(CKA_EXPONENT_1, parts[5]),
            bytes_of(CKA_EXPONENT_2, parts[6]),
            bytes_of(CKA_COEFFICIENT, parts[7]),
        };
        // Replaces by class, key type, token flag and the "PriKey" label.
        result = replace_object(Session, object, 4, object, 15);
    }
    // Runs whether or not the import succeeded, so no private component is left in memory.
    cleanse(parts);
    return result;
}

BOOL p11_info::ImportData(CK_SESSION_HANDLE Session)
{
    // A missing or oversized file is a failure, never an object of zero bytes.
    std::vector<unsigned char> value(max_data);
    // On input the length is the room, so a file larger than max_data fails inside _ReadFile.
    CK_ULONG length = max_data;
    if (!_ReadFile(data_file, value.data(), &length))
        return 0;
    value.resize(length);
    CK_ATTRIBUTE object[] = {
        {CKA_CLASS, &data_class, sizeof data_class},
        {CKA_TOKEN, &yes, sizeof yes},
        label_of("Data"),
        bytes_of(CKA_VALUE, value),
    };
    // A data object is matched by class, token flag and label only, since it has no key type.
    return replace_object(Session, object, 3, object, 4);
}

// Generates a token RSA key pair of the given modulus size, labelled P11PubKey and P11PriKey,
// after removing one earlier key of each label.
BOOL p11_info::P11GernateRSA(CK_SESSION_HANDLE Session, CK_ULONG bits)
{
    CK_ATTRIBUTE public_key[] = {
        {CKA_CLASS, &public_class, sizeof public_class},
        {CKA_TOKEN, &yes, sizeof yes},
        label_of("P11PubKey"),
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_MODULUS_BITS, &bits, sizeof bits},
    };
    // The key size is an attribute of the public key only; conforming modules refuse it here.
    CK_ATTRIBUTE private_key[] = {
        {CKA_CLASS, &private_class, sizeof private_class},
        {CKA_TOKEN, &yes, sizeof yes},
        label_of("P11PriKey"),
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
    };
    // Each search uses the first three attributes, which are class, token flag and label.
    for (CK_ATTRIBUTE* search : {public_key, private_key}) {
        CK_OBJECT_HANDLE existing = CK_INVALID_HANDLE;
        if (find_one(Session, search, 3, existing) && _functions->C_DestroyObject(Session, existing) != CKR_OK)
            return 0;
    }
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE public_handle = CK_INVALID_HANDLE, private_handle = CK_INVALID_HANDLE;
    // The full templates are passed, 7 and 6 attributes. CKA_MODULUS_BITS points at the bits
    // parameter, which is a CK_ULONG. The new handles are not kept.
    CK_RV rv = _functions->C_GenerateKeyPair(Session, &mechanism, public_key, 7, private_key, 6, &public_handle,
                                             &private_handle);
    return rv == CKR_OK ? 1 : 0;
}

// Overwrites the value of the token data object labelled "Data" with written_data; returns 0 when
// no such object exists.
BOOL p11_info::TestWriteData(CK_SESSION_HANDLE Session)
{
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (!find_labelled(Session, CKO_DATA, "Data", object))
        return 0;
    CK_ATTRIBUTE value{CKA_VALUE, const_cast<CK_BYTE*>(written_data), sizeof written_data};
    return _functions->C_SetAttributeValue(Session, object, &value, 1) == CKR_OK ? 1 : 0;
}

BOOL p11_info::TestReadData(CK_SESSION_HANDLE Session)
{
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (!find_labelled(Session, CKO_DATA, "Data", object))
        return 0;
    std::vector<unsigned char> value(max_data);
    CK_ATTRIBUTE attribute{CKA_VALUE, value.data(), max_data};
    // A value longer than the buffer makes the module fail, typically with CKR_BUFFER_TOO_SMALL,
    // which gives 0. The length check keeps fwrite within the buffer.
    if (_functions->C_GetAttributeValue(Session, object, &attribute, 1) != CKR_OK || attribute.ulValueLen > max_data)
        return 0;
    std::printf("data:/n");
    std::fwrite(value.data(), 1, attribute.ulValueLen, stdout);
    std::printf("/n");
    return 1;
}

// Finds a token object by class and label alone, so a key of any key type with that label matches.
bool p11_info::find_labelled(CK_SESSION_HANDLE Session, CK_OBJECT_CLASS object_class, const char* label,
                             CK_OBJECT_HANDLE& found)
{
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &object_class, sizeof object_class},
        {CKA_TOKEN, &yes, sizeof yes},
        label_of(label),
    };
    return find_one(Session, search, 3, found);
}

// The label "PubKey" selects a public key, and any other label a private one. C_DecryptInit,
// C_SignInit and C_VerifyInit have the same signature as C_EncryptInit, so one pointer type serves
// all four. A successful init leaves the CKM_RSA_PKCS operation active until the single-part call
// that follows completes it.
bool p11_info::init_with_labelled_key(CK_SESSION_HANDLE Session, const char* label, CK_C_EncryptInit init)
{
    CK_OBJECT_CLASS key_class = std::strcmp(label, "PubKey") == 0 ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (!find_labelled(Session, key_class, label, key))
        return false;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    return init(Session, &mechanism, key) == CKR_OK;
}

BOOL p11_info::TestP11RSAEncrypt(CK_SESSION_HANDLE Session, const CK_BYTE* DeBuf, CK_ULONG DeBufLen, CK_BYTE_PTR EnBuf,
                                 CK_ULONG_PTR EnBufLen)
{
    if (!init_with_labelled_key(Session, "PubKey", _functions->C_EncryptInit))
        return 0;
    // Under PKCS #11, *EnBufLen is EnBuf's capacity on input and the ciphertext length on output.
    return _functions->C_Encrypt(Session, const_cast<CK_BYTE*>(DeBuf), DeBufLen, EnBuf, EnBufLen) == CKR_OK ? 1 : 0;
}

BOOL p11_info::TestP11RSADecrypt(CK_SESSION_HANDLE Session, const CK_BYTE* EnBuf, CK_ULONG EnBufLen, CK_BYTE_PTR DeBuf,
                                 CK_ULONG_PTR DeBufLen)
{
    if (!init_with_labelled_key(Session, "PriKey", _functions->C_DecryptInit))
        return 0;
    // *DeBufLen is likewise the buffer's capacity on input and the recovered length on output.
    return _functions->C_Decrypt(Session, const_cast<CK_BYTE*>(EnBuf), EnBufLen, DeBuf, DeBufLen) == CKR_OK ? 1 : 0;
}

BOOL p11_info::TestP11RSASign(CK_SESSION_HANDLE Session, const CK_BYTE* DeBuf, CK_ULONG DeBufLen, CK_BYTE_PTR EnBuf,
                              CK_ULONG_PTR EnBufLen)
{
    if (!init_with_labelled_key(Session, "PriKey", _functions->C_SignInit))
        return 0;
    // The module signs DeBuf as given, and *EnBufLen carries the capacity in and the signature
    // length out.
    return _functions->C_Sign(Session, const_cast<CK_BYTE*>(DeBuf), DeBufLen, EnBuf, EnBufLen) == CKR_OK ? 1 : 0;
}

BOOL p11_info::TestP11RSAVerify(CK_SESSION_HANDLE Session, const CK_BYTE* EnBuf, CK_ULONG EnBufLen, const CK_BYTE* DeBuf,
                                CK_ULONG DeBufLen)
{
    if (!init_with_labelled_key(Session, "PubKey", _functions->C_VerifyInit))
        return 0;
    // DeBuf is the signed data and EnBuf the signature. CKR_SIGNATURE_INVALID, like any other
    // failure, gives 0.
    CK_RV rv = _functions->C_Verify(Session, const_cast<CK_BYTE*>(DeBuf), DeBufLen, const_cast<CK_BYTE*>(EnBuf),
                                    EnBufLen);
    return rv == CKR_OK ? 1 : 0;
}

BOOL p11_info::TestOpenSSLRSAEncrypt(const CK_BYTE* DeBuf, CK_ULONG DeBufLen, CK_BYTE_PTR EnBuf, CK_ULONG_PTR EnBufLen)
{
    // Each call reads the key file again; a missing or non-RSA key gives 0.
    return openssl_one_shot(read_public_key(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, false, DeBuf, DeBufLen, EnBuf,
                            EnBufLen);
}

BOOL p11_info::TestOpenSSLRSADecrypt(const CK_BYTE* EnBuf, CK_ULONG EnBufLen, CK_BYTE_PTR DeBuf, CK_ULONG_PTR DeBufLen)
{
    // The private key is read fresh from its file, and its DER bytes are wiped after parsing.
    return openssl_one_shot(read_private_key(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, false, EnBuf, EnBufLen, DeBuf,
                            DeBufLen);
}

BOOL p11_info::TestOpenSSLRSASign(const CK_BYTE* DeBuf, CK_ULONG DeBufLen, CK_BYTE_PTR EnBuf, CK_ULONG_PTR EnBufLen)
{
    // The signature context is set up with MD5+SHA-1, so DeBuf must be the 36-byte value to sign.
    return openssl_one_shot(read_private_key(), EVP_PKEY_sign_init, EVP_PKEY_sign, true, DeBuf, DeBufLen, EnBuf,
                            EnBufLen);
}

BOOL p11_info::TestOpenSSLRSAVerify(const CK_BYTE* EnBuf, CK_ULONG EnBufLen, const CK_BYTE* DeBuf, CK_ULONG DeBufLen)
{
    pkey_ptr key = read_public_key();
    pkey_ctx_ptr ctx = rsa_context(key.get(), EVP_PKEY_verify_init, true);
    // EnBuf is the signature and DeBuf the 36-byte MD5+SHA-1 value. EVP_PKEY_verify returns 1 only
    // for a valid signature, while a mismatch or an error gives 0 or less.
    return ctx && EVP_PKEY_verify(ctx.get(), EnBuf, EnBufLen, DeBuf, DeBufLen) == 1 ? 1 : 0;
}

p11_info::rsa_key p11_info::GetRSAPubKey(CK_SESSION_HANDLE Session)
{
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &public_class, sizeof public_class},
        {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type},
        {CKA_TOKEN, &yes, sizeof yes},
        label_of("PubKey"),
    };
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // The search matches the same four attributes that ImportPubKey uses to replace the key.
    if (!find_one(Session, search, 4, key))
        return nullptr;
    // A component longer than max_component bytes makes the module fail, and null is returned.
    std::vector<unsigned char> modulus(max_component), exponent(max_component);
    CK_ATTRIBUTE values[] = {bytes_of(CKA_MODULUS, modulus), bytes_of(CKA_PUBLIC_EXPONENT, exponent)};
    if (_functions->C_GetAttributeValue(Session, key, values, 2) != CKR_OK)
        return nullptr;
    // Trims each buffer to the length the module reported, for example 256 bytes for a 2048-bit
    // modulus.
    modulus.resize(values[0].ulValueLen);
    exponent.resize(values[1].ulValueLen);
    return public_key_from(modulus, exponent);
}

// *FileLength is the room on input and is set to the file size before the room check. A call with
// null content therefore fails but still reports the size, which file_bytes relies on. The
// function returns 1 only when the whole file was read.
BOOL p11_info::_ReadFile(const char* FilePath, unsigned char* FileContent, CK_ULONG* FileLength)
{
    if (FilePath == nullptr || FileLength == nullptr)
        return 0;
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(FilePath, "rb"), std::fclose);
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0)
        return 0;
    // For a file opened in binary mode, ftell at the end gives the size in bytes.
    long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return 0;
    CK_ULONG room = *FileLength;
    *FileLength = static_cast<CK_ULONG>(size);
    if (FileContent == nullptr || room < *FileLength)
        return 0;
    return std::fread(FileContent, 1, *FileLength, file.get()) == *FileLength ? 1 : 0;
}
