import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(zipfile.ZipInfo("stored.txt"), b"stored\n", compress_type=zipfile.ZIP_STORED)
    z.writestr("deflated.txt", b"deflated " * 100, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr("bzip2.txt", b"bzip2 " * 100, compress_type=zipfile.ZIP_BZIP2)
    z.writestr("lzma.txt", b"lzma " * 100, compress_type=zipfile.ZIP_LZMA)
    z.writestr("Данные/été.txt", b"utf-8 name\n", compress_type=zipfile.ZIP_DEFLATED)
