// The built-in policy a firewall runs on when the project has no usable policy
// file. The order of every list is part of the behaviour: it is the order in
// which the validator inserts patterns and typos and the order of the reports.
#include "qorra_firewall/policy.hpp"

namespace qorra_firewall {

namespace {

// The arguments come in table order: pattern, match style, severity, reason, alternatives. The
// boolean becomes is_prefix_match.
BlockedPattern blocked(const char* pattern, bool prefix, Severity severity, const char* reason,
                       std::initializer_list<const char*> alternatives) {
  BlockedPattern p;
  p.pattern = pattern;
  p.reason = reason;
  p.severity = severity;
  p.alternatives.assign(alternatives.begin(), alternatives.end());
  p.is_prefix_match = prefix;
  return p;
}

// Copies each typo literal into an owned string, keeping the listed order.
KnownTypo typo(const char* actual, std::initializer_list<const char*> typos) {
  return KnownTypo{actual, std::vector<std::string>(typos.begin(), typos.end())};
}

}  // namespace

// Builds a fresh Policy on every call. It passes Policy::validate because the mode is Strict with
// a non-empty allowed list and no entry that trims to nothing.
Policy Policy::production_defaults() {
  using enum Severity;
  // Named flags make the match style readable in the table below, where a bare true or false would
  // not be.
  constexpr bool kPrefix = true;
  constexpr bool kExact = false;

  Policy p;
  p.version = "2.0";
  p.mode = PolicyMode::Strict;
  // Some packages appear under more than one spelling, such as "pyyaml" with "yaml" and "pyjwt"
  // with "jwt". normalize_package_name leaves hyphenated entries like "scikit-learn" unchanged,
  // because a hyphen is not one of its cut characters.
  p.allowed_packages = {
      // Standard library (os.path and urllib.parse are the only dotted entries).
      "abc", "asyncio", "base64", "collections", "contextlib", "copy", "csv", "dataclasses", "datetime", "decimal",
      "enum", "functools", "hashlib", "hmac", "http", "io", "itertools", "json", "logging", "math", "operator",
      "os.path", "pathlib", "random", "re", "secrets", "shutil", "socket", "ssl", "statistics", "string", "struct",
      "sys", "tempfile", "textwrap", "threading", "time", "traceback", "typing", "unittest", "urllib.parse", "uuid",
      "warnings", "weakref", "zipfile", "zlib",
      // Web frameworks and servers.
      "fastapi", "flask", "django", "starlette", "quart", "uvicorn", "gunicorn",
      // HTTP clients.
      "requests", "httpx", "aiohttp", "urllib3", "websockets",
      // Validation.
      "pydantic", "marshmallow", "attrs", "cerberus",
      // Databases.
      "sqlalchemy", "sqlmodel", "asyncpg", "psycopg2", "pymysql", "aiosqlite", "redis", "pymongo", "motor",
      // Serialisation.
      "orjson", "ujson", "msgpack", "toml", "pyyaml", "yaml",
      // Concurrency and task queues.
      "anyio", "trio", "celery", "rq", "dramatiq",
      // Security.
      "cryptography", "bcrypt", "argon2", "passlib", "pyjwt", "jwt", "python-jose",
      // Observability.
      "structlog", "loguru", "opentelemetry", "prometheus_client", "sentry_sdk",
      // Testing.
      "pytest", "pytest_asyncio", "hypothesis", "faker", "factory_boy", "responses", "respx", "freezegun",
      // Data.
      "numpy", "pandas", "scipy", "matplotlib", "seaborn", "scikit-learn",
      // Command line and configuration.
      "click", "typer", "rich", "python-dotenv", "dynaconf",
      // Utilities.
      "tenacity", "cachetools", "python-dateutil", "pytz", "pendulum", "more-itertools", "toolz",
  };
  // Prefix entries such as "pickle" and exact entries such as "os.system" are mixed. Both the
  // matching order and the order of the blocked-pattern report follow this list.
  p.blocked_patterns = {
      blocked("pickle", kPrefix, Critical, "Arbitrary code execution via deserialization - CVE-prone",
              {"json", "orjson", "msgpack"}),
      blocked("marshal", kPrefix, Critical, "Unsafe deserialization, can execute arbitrary code", {"json"}),
      blocked("shelve", kPrefix, Critical, "Uses pickle internally - same RCE risks", {"sqlite3", "redis"}),
      blocked("dill", kPrefix, Critical, "Extended pickle - same deserialization vulnerabilities",
              {"json", "cloudpickle with allowlist"}),
      blocked("eval", kExact, Critical, "Arbitrary code execution from strings", {"ast.literal_eval (for literals only)"}),
      blocked("exec", kExact, Critical, "Arbitrary code execution", {"Avoid dynamic code execution"}),
      blocked("compile", kExact, High, "Can compile arbitrary code for execution", {"Static imports, avoid dynamic code"}),
      blocked("__import__", kExact, Critical, "Dynamic imports can load malicious modules",
              {"importlib.import_module with allowlist"}),
      blocked("os.system", kExact, Critical, "Shell injection vulnerability, command execution",
              {"subprocess.run with shell=False"}),
      blocked("os.popen", kExact, Critical, "Shell injection vulnerability", {"subprocess.run"}),
      blocked("os.spawn", kPrefix, High, "Process spawning without proper sanitization", {"subprocess.run"}),
      blocked("os.exec", kPrefix, High, "Direct process replacement", {"subprocess.run"}),
      blocked("subprocess.Popen", kExact, Medium, "Prefer subprocess.run for safer defaults", {"subprocess.run"}),
      blocked("commands", kPrefix, Critical, "Deprecated, shell injection risks", {"subprocess.run"}),
      blocked("telnetlib", kPrefix, High, "Unencrypted protocol, credentials exposed", {"paramiko (SSH)"}),
      blocked("ftplib", kPrefix, High, "Unencrypted FTP, credentials exposed", {"paramiko (SFTP)", "ftplib with TLS"}),
      blocked("smtplib", kPrefix, Medium, "Requires explicit TLS configuration", {"Use SMTP_SSL or starttls()"}),
      blocked("os.chmod", kExact, Medium, "Can weaken file permissions", {"pathlib.Path.chmod with explicit mode"}),
      blocked("os.chown", kExact, High, "Ownership changes can escalate privileges",
              {"Avoid or use with explicit validation"}),
      blocked("xml.etree", kPrefix, Medium, "XML parsing vulnerable to XXE attacks by default",
              {"defusedxml", "lxml with safe settings"}),
      blocked("xml.dom", kPrefix, Medium, "XML parsing vulnerable to XXE attacks", {"defusedxml"}),
      blocked("xml.sax", kPrefix, Medium, "XML parsing vulnerable to XXE attacks", {"defusedxml"}),
      blocked("cgi", kPrefix, Medium, "Deprecated CGI module, security issues", {"FastAPI", "Flask"}),
      blocked("crypt", kPrefix, High, "Weak cryptography, platform-dependent", {"bcrypt", "argon2", "passlib"}),
      blocked("md5", kExact, High, "MD5 is cryptographically broken", {"hashlib.sha256", "hashlib.blake2b"}),
      blocked("sha1", kExact, Medium, "SHA1 is cryptographically weak", {"hashlib.sha256", "hashlib.sha3_256"}),
      blocked("assert", kExact, Low, "Assertions disabled with -O flag, not for validation",
              {"Explicit if/raise for validation"}),
  };
  // These glob-style entries are a separate field from internal_prefixes below. "tests" appears
  // only here, while "app", "src" and "lib" appear in both lists in different forms.
  p.allowed_internal_patterns = {"app.*", "src.*", "lib.*", "tests.*"};
  p.typo_detection.enabled = true;
  // check_typosquat in firewall.cpp applies its own similarity threshold and does not read this
  // value.
  p.typo_detection.max_edit_distance = 2;
  // Several of these names are also in the popular list, so some typos are caught twice: "request"
  // against "requests" is one edit over eight characters, a similarity of 0.875, which
  // check_typosquat flags as well.
  p.typo_detection.known_typos = {
      typo("requests", {"reqeusts", "requsts", "reqests", "request", "reequests"}),
      typo("numpy", {"numby", "numppy", "nunpy"}),
      typo("pandas", {"pandes", "pandsa", "panda"}),
      typo("django", {"djano", "djanjo", "djnago"}),
      typo("flask", {"flaask", "flaks", "falsk"}),
      typo("tensorflow", {"tenserflow", "tesnorflow", "tensorflwo"}),
      typo("cryptography", {"cyptography", "crytography", "cryptograpy"}),
      typo("pydantic", {"pydanctic", "pydnatic", "pydantc"}),
  };
  // Atlas settings are whatever a default-constructed AtlasConfig holds.
  p.atlas = policy::AtlasConfig{};
  // Each prefix ends in a dot, so "app." covers "app.models" but not "application".
  p.internal_prefixes = {"app.", "src.", "lib."};
  return p;
}

}  // namespace qorra_firewall
