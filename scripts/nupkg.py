#!/usr/bin/env python3
"""nupkg.py NUSPEC CONTENT_DIR OUT_DIR: packs CONTENT_DIR into <id>.<version>.nupkg.

A .nupkg is a zip in the Open Packaging Conventions: the .nuspec at the top (its <files>
section removed, as nuget pack does), [Content_Types].xml, _rels/.rels pointing at the
manifest, the core properties, and the files the .nuspec lists, each exactly once. A file
the .nuspec names that is missing, or a file in CONTENT_DIR it does not name, is an error,
so the package holds what the manifest says.
"""

import os
import sys
import uuid
import xml.etree.ElementTree as ET
import zipfile

NS = "http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd"


def main(nuspec: str, content: str, out_dir: str) -> int:
    ET.register_namespace("", NS)
    tree = ET.parse(nuspec)
    root = tree.getroot()
    meta = root.find(f"{{{NS}}}metadata")
    ident = meta.findtext(f"{{{NS}}}id")
    version = meta.findtext(f"{{{NS}}}version")
    files = root.find(f"{{{NS}}}files")
    entries = []
    for f in files.findall(f"{{{NS}}}file"):
        src = f.get("src")
        target = f.get("target").strip("/")
        path = os.path.join(content, src)
        if not os.path.isfile(path):
            print(f"nupkg: {src} is listed but missing in {content}", file=sys.stderr)
            return 1
        entries.append((path, "/".join(p for p in (target, os.path.basename(src)) if p)))
    listed = {os.path.normpath(p) for p, _ in entries}
    for folder, _, names in os.walk(content):
        for name in names:
            path = os.path.normpath(os.path.join(folder, name))
            if path not in listed:
                print(f"nupkg: {os.path.relpath(path, content)} is not listed in {nuspec}", file=sys.stderr)
                return 1
    root.remove(files)
    manifest = ET.tostring(root, encoding="utf-8", xml_declaration=True)

    extensions = sorted({os.path.splitext(name)[1].lstrip(".").lower() for _, name in entries} - {""})
    types = ['<?xml version="1.0" encoding="utf-8"?>',
             '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">',
             '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />',
             '<Default Extension="nuspec" ContentType="application/octet" />',
             '<Default Extension="psmdcp" ContentType="application/vnd.openxmlformats-package.core-properties+xml" />']
    types += [f'<Default Extension="{e}" ContentType="application/octet" />' for e in extensions
              if e not in ("rels", "nuspec", "psmdcp")]
    types.append("</Types>")
    props = f"core-properties/{uuid.uuid5(uuid.NAMESPACE_URL, ident + version).hex}.psmdcp"
    rels = ('<?xml version="1.0" encoding="utf-8"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/{ident}.nuspec" Id="R1" />'
            '<Relationship Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" '
            f'Target="/package/services/metadata/{props}" Id="R2" />'
            "</Relationships>")
    core = ('<?xml version="1.0" encoding="utf-8"?>'
            '<coreProperties xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" '
            'xmlns="http://schemas.openxmlformats.org/package/2006/metadata/core-properties">'
            f"<dc:creator>{meta.findtext(f'{{{NS}}}authors')}</dc:creator>"
            f"<dc:description>{meta.findtext(f'{{{NS}}}description')}</dc:description>"
            f"<dc:identifier>{ident}</dc:identifier><version>{version}</version>"
            "<lastModifiedBy>scripts/package.sh</lastModifiedBy></coreProperties>")

    target = os.path.join(out_dir, f"{ident}.{version}.nupkg")
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("_rels/.rels", rels)
        z.writestr(f"{ident}.nuspec", manifest)
        for path, name in entries:
            z.write(path, name)
        z.writestr(f"package/services/metadata/{props}", core)
        z.writestr("[Content_Types].xml", "\n".join(types))
    print(target)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
