/* version_resource VERSION FILE PRODUCT [FILE PRODUCT ...]
 *
 * Reads each file's version resource as Windows shows it (Explorer's details, installers)
 * and checks it: the fixed file and product version words and the FileVersion and
 * ProductVersion strings say VERSION, ProductName is PRODUCT, OriginalFilename is the
 * file's own name, and FileDescription and LegalCopyright are there. Exit status 0 when
 * every file passes. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void fail(const char* file, const char* what, const char* got, const char* expected) {
    printf("FAIL: %s: %s is \"%s\", expected \"%s\"\n", file, what, got ? got : "(missing)", expected);
    ++failures;
}

/* The string value NAME of the resource's US English, Unicode string table. */
static const char* string_value(void* info, const char* name) {
    char path[128];
    char* value = NULL;
    UINT size = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(info, path, (void**)&value, &size) || size == 0) {
        return NULL;
    }
    return value;
}

static void check_file(const char* file, const char* version, const char* product) {
    static char info[65536];
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(file, &handle);
    if (size == 0 || size > sizeof info || !GetFileVersionInfoA(file, 0, size, info)) {
        printf("FAIL: %s: no version resource (error %lu)\n", file, (unsigned long)GetLastError());
        ++failures;
        return;
    }

    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixed_size = 0;
    unsigned major = 0, minor = 0, patch = 0;
    sscanf(version, "%u.%u.%u", &major, &minor, &patch);
    if (!VerQueryValueA(info, "\\", (void**)&fixed, &fixed_size) || fixed_size < sizeof *fixed) {
        fail(file, "the fixed version record", NULL, version);
    } else {
        const DWORD ms = MAKELONG(minor, major), ls = MAKELONG(0, patch);
        char got[64];
        snprintf(got, sizeof got, "%lu.%lu.%lu.%lu", (unsigned long)HIWORD(fixed->dwFileVersionMS),
                 (unsigned long)LOWORD(fixed->dwFileVersionMS), (unsigned long)HIWORD(fixed->dwFileVersionLS),
                 (unsigned long)LOWORD(fixed->dwFileVersionLS));
        if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls || fixed->dwProductVersionMS != ms ||
            fixed->dwProductVersionLS != ls) {
            fail(file, "the fixed file or product version", got, version);
        }
    }

    const char* base = strrchr(file, '\\');
    const char* slash = strrchr(file, '/');
    if (base == NULL || (slash != NULL && slash > base)) {
        base = slash;
    }
    base = base ? base + 1 : file;
    const struct {
        const char* name;
        const char* expected; /* NULL: present and not empty */
    } fields[] = {
        {"FileVersion", version},   {"ProductVersion", version}, {"ProductName", product},
        {"OriginalFilename", base}, {"FileDescription", NULL},   {"LegalCopyright", NULL},
    };
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        const char* got = string_value(info, fields[i].name);
        if (fields[i].expected == NULL ? (got == NULL || got[0] == '\0')
                                       : (got == NULL || _stricmp(got, fields[i].expected) != 0)) {
            fail(file, fields[i].name, got, fields[i].expected ? fields[i].expected : "(some text)");
        }
    }
    printf("%s: %s %s, \"%s\", %s\n", base, string_value(info, "ProductName"), string_value(info, "FileVersion"),
           string_value(info, "FileDescription"), string_value(info, "LegalCopyright"));
}

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) {
        fprintf(stderr, "usage: %s VERSION FILE PRODUCT [FILE PRODUCT ...]\n", argv[0]);
        return 2;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        check_file(argv[i], argv[1], argv[i + 1]);
    }
    return failures == 0 ? 0 : 1;
}
