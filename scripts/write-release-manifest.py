#!/usr/bin/env python3
"""Writes the latest.json manifest a release publishes beside its installer:
   write-release-manifest.py OUT_JSON VERSION INSTALLER URL
Release notes come from the NOTES environment variable."""
import hashlib
import json
import os
import sys

out, version, installer, url = sys.argv[1:]
with open(installer, "rb") as f:
    data = f.read()
with open(out, "w", encoding="utf-8") as f:
    json.dump({"version": version, "notes": os.environ.get("NOTES", ""), "size": len(data), "url": url,
               "sha256": hashlib.sha256(data).hexdigest()}, f, ensure_ascii=False, indent=2)
