// The top-level module names of the Python standard library, embedded as
// text: one name per line, CRLF line ends, ascending byte order.
#include "stdlib_modules.hpp"

namespace qorra_firewall {

// Hands out the embedded standard-library module list as one read-only view of constant text, with
// no work done at run time and the same bytes returned on every call.
std::string_view stdlib_modules_text() {
  // The literal has static storage and constexpr needs no run-time initialisation, so the view
  // stays valid after the call and for the whole run. Every name, the last one included, ends in
  // "\r\n". A reader that splits on "\r\n" therefore gets whole names only, plus one empty piece
  // after the final terminator: "zlib\r\nzoneinfo\r\n" splits into "zlib", "zoneinfo" and "".
  // Adding or removing a name must keep both the terminator and the byte order.
  static constexpr std::string_view kText =
    "__future__\r\n_abc\r\n_aix_support\r\n_ast\r\n_asyncio\r\n_bisect\r\n_blake2\r\n_bz2\r\n_codecs\r\n"
    "_codecs_cn\r\n_codecs_hk\r\n_codecs_iso2022\r\n_codecs_jp\r\n_codecs_kr\r\n_codecs_tw\r\n_collections\r\n"
    "_collections_abc\r\n_compat_pickle\r\n_compression\r\n_contextvars\r\n_crypt\r\n_csv\r\n_ctypes\r\n"
    "_curses\r\n_curses_panel\r\n_datetime\r\n_dbm\r\n_decimal\r\n_elementtree\r\n_frozen_importlib\r\n"
    "_frozen_importlib_external\r\n_functools\r\n_gdbm\r\n_hashlib\r\n_heapq\r\n_imp\r\n_io\r\n_json\r\n"
    "_locale\r\n_lsprof\r\n_lzma\r\n_markupbase\r\n_md5\r\n_msi\r\n_multibytecodec\r\n_multiprocessing\r\n"
    "_opcode\r\n_operator\r\n_osx_support\r\n_overlapped\r\n_pickle\r\n_posixshmem\r\n_posixsubprocess\r\n"
    "_py_abc\r\n_pydatetime\r\n_pydecimal\r\n_pyio\r\n_pylong\r\n_queue\r\n_random\r\n_scproxy\r\n_sha1\r\n"
    "_sha2\r\n_sha3\r\n_signal\r\n_sitebuiltins\r\n_socket\r\n_sqlite3\r\n_sre\r\n_ssl\r\n_stat\r\n"
    "_statistics\r\n_string\r\n_strptime\r\n_struct\r\n_symtable\r\n_thread\r\n_threading_local\r\n"
    "_tkinter\r\n_tokenize\r\n_tracemalloc\r\n_typing\r\n_uuid\r\n_warnings\r\n_weakref\r\n_weakrefset\r\n"
    "_winapi\r\n_zoneinfo\r\nabc\r\naifc\r\nantigravity\r\nargparse\r\narray\r\nast\r\nasyncio\r\natexit\r\n"
    "audioop\r\nbase64\r\nbdb\r\nbinascii\r\nbisect\r\nbuiltins\r\nbz2\r\ncProfile\r\ncalendar\r\ncgi\r\n"
    "cgitb\r\nchunk\r\ncmath\r\ncmd\r\ncode\r\ncodecs\r\ncodeop\r\ncollections\r\ncolorsys\r\ncompileall\r\n"
    "concurrent\r\nconfigparser\r\ncontextlib\r\ncontextvars\r\ncopy\r\ncopyreg\r\ncrypt\r\ncsv\r\nctypes\r\n"
    "curses\r\ndataclasses\r\ndatetime\r\ndbm\r\ndecimal\r\ndifflib\r\ndis\r\ndoctest\r\nemail\r\n"
    "encodings\r\nensurepip\r\nenum\r\nerrno\r\nfaulthandler\r\nfcntl\r\nfilecmp\r\nfileinput\r\nfnmatch\r\n"
    "fractions\r\nftplib\r\nfunctools\r\ngc\r\ngenericpath\r\ngetopt\r\ngetpass\r\ngettext\r\nglob\r\n"
    "graphlib\r\ngrp\r\ngzip\r\nhashlib\r\nheapq\r\nhmac\r\nhtml\r\nhttp\r\nidlelib\r\nimaplib\r\nimghdr\r\n"
    "importlib\r\ninspect\r\nio\r\nipaddress\r\nitertools\r\njson\r\nkeyword\r\nlib2to3\r\nlinecache\r\n"
    "locale\r\nlogging\r\nlzma\r\nmailbox\r\nmailcap\r\nmarshal\r\nmath\r\nmimetypes\r\nmmap\r\n"
    "modulefinder\r\nmsilib\r\nmsvcrt\r\nmultiprocessing\r\nnetrc\r\nnis\r\nnntplib\r\nnt\r\nntpath\r\n"
    "nturl2path\r\nnumbers\r\nopcode\r\noperator\r\noptparse\r\nos\r\nossaudiodev\r\npathlib\r\npdb\r\n"
    "pickle\r\npickletools\r\npipes\r\npkgutil\r\nplatform\r\nplistlib\r\npoplib\r\nposix\r\nposixpath\r\n"
    "pprint\r\nprofile\r\npstats\r\npty\r\npwd\r\npy_compile\r\npyclbr\r\npydoc\r\npydoc_data\r\npyexpat\r\n"
    "queue\r\nquopri\r\nrandom\r\nre\r\nreadline\r\nreprlib\r\nresource\r\nrlcompleter\r\nrunpy\r\nsched\r\n"
    "secrets\r\nselect\r\nselectors\r\nshelve\r\nshlex\r\nshutil\r\nsignal\r\nsite\r\nsmtplib\r\nsndhdr\r\n"
    "socket\r\nsocketserver\r\nspwd\r\nsqlite3\r\nsre_compile\r\nsre_constants\r\nsre_parse\r\nssl\r\nstat\r\n"
    "statistics\r\nstring\r\nstringprep\r\nstruct\r\nsubprocess\r\nsunau\r\nsymtable\r\nsys\r\nsysconfig\r\n"
    "syslog\r\ntabnanny\r\ntarfile\r\ntelnetlib\r\ntempfile\r\ntermios\r\ntextwrap\r\nthis\r\nthreading\r\n"
    "time\r\ntimeit\r\ntkinter\r\ntoken\r\ntokenize\r\ntomllib\r\ntrace\r\ntraceback\r\ntracemalloc\r\ntty\r\n"
    "turtle\r\nturtledemo\r\ntypes\r\ntyping\r\nunicodedata\r\nunittest\r\nurllib\r\nuu\r\nuuid\r\nvenv\r\n"
    "warnings\r\nwave\r\nweakref\r\nwebbrowser\r\nwinreg\r\nwinsound\r\nwsgiref\r\nxdrlib\r\nxml\r\nxmlrpc\r\n"
    "zipapp\r\nzipfile\r\nzipimport\r\nzlib\r\nzoneinfo\r\n";
  // Only the view's pointer and length are returned, so the list's bytes are never copied.
  return kText;
}

}  // namespace qorra_firewall
