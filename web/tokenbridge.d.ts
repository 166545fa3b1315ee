// Types of tokenbridge.js, the browser client of the tokenbridge service.

/** Slot, session and object ids: exact. Integers beyond 2^53 arrive as BigInt; a string of
 *  decimal digits is also accepted in requests. */
export type Id = number | bigint | string;

/** Bytes in requests: Uint8Array (or any ArrayBuffer view / ArrayBuffer); sent as Base64. */
export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

export type PermissionStateOrUnsupported = 'granted' | 'denied' | 'prompt' | 'unsupported';

export type TokenBridgeErrorCode =
  | 'PKCS11'               // the module answered a PKCS#11 error; `ckr` names it
  | 'SERVICE'              // the service refused the request (negative result)
  | 'NOT_REACHABLE'        // not running, or this browser does not trust its certificate
  | 'LOCAL_NETWORK_ACCESS' // the "loopback-network" permission is not granted to the page
  | 'TIMEOUT'              // the connection did not open in time
  | 'CLOSED'               // the connection ended before the reply came
  | 'NOT_APPROVED'         // the user did not allow this site (denied, or no answer in time); see `reason`
  | 'BAD_REPLY'            // the service sent something that is not a reply
  | 'NOT_FOUND';           // a helper found no certificate or key to use

export class TokenBridgeError extends Error {
  readonly name: 'TokenBridgeError';
  readonly code: TokenBridgeErrorCode;
  /** The request's method, for errors about one request. */
  readonly method?: string;
  /** The reply's "result": a PKCS#11 return value (> 0) or the service's own failure (< 0). */
  readonly result?: number;
  /** The reply's "error" text, when it had one. */
  readonly error?: string;
  /** The standard name of a PKCS#11 return value, such as "CKR_PIN_INCORRECT". */
  readonly ckr?: string;
  /** For NOT_APPROVED: the service's reason, such as "the user refused this site". */
  readonly reason?: string;
}

export interface Reply {
  result: 0;
  [member: string]: unknown;
}

export interface Certificate {
  /** CKA_LABEL of the certificate object. */
  label: string;
  /** The certificate (DER); empty when the token gave none. */
  der: Uint8Array;
  /** Subject, most significant entry last, e.g. "CN=Name, O=Org, C=CN". */
  subject: string;
  names: { type: string; value: string }[];
  /** Serial number in upper-case hexadecimal without leading zero bytes (as OpenSSL writes it). */
  serial?: string;
  /** SubjectPublicKeyInfo (DER), ready for crypto.subtle.importKey('spki', ...). */
  publicKeyInfo?: Uint8Array;
  keyType?: 'RSA' | 'EC' | 'unknown';
}

export interface SignedData {
  /** PKCS #1 v1.5 over SHA-256 for RSA keys, raw r || s of ECDSA over SHA-256 for EC keys
   *  (unless a mechanism was given), whichever mechanism made it. */
  signature: Uint8Array;
  certificate: Certificate & { id: Uint8Array };
  slotID: Id;
  /** The CKM_* value used: CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS, CKM_ECDSA_SHA256 or CKM_ECDSA by default. */
  mechanism: number;
}

export interface SignOptions {
  /** PKCS#11 module file, loaded with "loadPKCS11" first when given. */
  module?: string;
  /** The slot to sign in; without it, every slot holding a token is searched for the certificate
   *  with certificateSerial, passing over slots that cannot be opened or whose login fails for
   *  another reason than the PIN (a PIN error rejects at once). */
  slotID?: Id;
  certificateSerial?: string;
  /** The user PIN. Leave it out: the service then asks the user in the desktop's own prompt (or
   *  on the reader's PIN pad), so the page never holds it; a cancelled prompt rejects with
   *  ckr CKR_FUNCTION_CANCELED. */
  pin?: string;
  /** CKM_* value, given `data` as it is. By default the token's mechanism list decides: CKM_SHA256_RSA_PKCS
   *  (RSA) or CKM_ECDSA_SHA256 (EC) when listed (or when the token lists none), else CKM_RSA_PKCS over
   *  the SHA-256 DigestInfo or CKM_ECDSA over the SHA-256 digest, hashed with WebCrypto (which needs
   *  a secure context). */
  mechanism?: number;
  /** A string is signed as its UTF-8 bytes. */
  data: Bytes | string;
}

export class TokenBridgeClient {
  readonly url: string;
  readonly closed: boolean;
  /** One request; resolves to the reply (Base64 members decoded to Uint8Array), rejects with
   *  TokenBridgeError when its result is not 0 or the connection ends first. Requests are sent
   *  one at a time, in call order. */
  call(method: string, params?: Record<string, unknown>): Promise<Reply & Record<string, any>>;
  close(): void;
  loadModule(module?: string): Promise<void>;
  /** The modules the service would load, found without loading any ("listModules"). */
  listModules(): Promise<ModuleEntry[]>;
  /** The first certificate of every token that accepts the PIN; without `pin` the service asks
   *  the user for it in its own prompt. */
  listCertificates(options?: { module?: string; pin?: string }): Promise<Certificate[]>;
  sign(options: SignOptions): Promise<SignedData>;
}

export interface ModuleEntry {
  /** The name p11-kit registers the module under, else its file's name. */
  name: string;
  /** The path to pass as `module` (or to "loadPKCS11"). */
  path: string;
}

export interface ConnectOptions {
  /** Default "wss://127.0.0.1:11223/". */
  url?: string;
  /** Default 10000. */
  timeoutMs?: number;
  /** A WebSocket constructor to use instead of the global one. */
  WebSocket?: unknown;
}

export interface TokenBridgeApi {
  readonly version: string;
  readonly defaultUrl: string;
  readonly errors: { readonly [K in TokenBridgeErrorCode]: K };
  connect(options?: ConnectOptions): Promise<TokenBridgeClient>;
  permissionState(): Promise<PermissionStateOrUnsupported>;
  ckrName(result: number): string | undefined;
  parseCertificate(der: Uint8Array): { serial: string; publicKeyInfo: Uint8Array; keyType: 'RSA' | 'EC' | 'unknown' };
  toBase64(bytes: Uint8Array): string;
  fromBase64(text: string): Uint8Array;
}

export declare const TokenBridge: TokenBridgeApi;
export default TokenBridge;
