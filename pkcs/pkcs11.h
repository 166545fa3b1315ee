#ifndef TB_PKCS11_H
#define TB_PKCS11_H

// The standard Cryptoki (PKCS#11 v2.40) declarations, as shipped by p11-kit, so that
// every part of the service and every test sees the same CK_* types and function list.
#include <p11-kit/pkcs11.h>

#endif
