#!/usr/bin/env python3
"""validate_json.py SCHEMA INSTANCE: exit 0 when INSTANCE (a JSON file) is
valid under the JSON Schema (draft 7) in SCHEMA; otherwise print every
violation with its path and exit 1."""
import json
import sys

import jsonschema


def main(schema_path, instance_path):
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    with open(instance_path, encoding="utf-8") as f:
        instance = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    errors = sorted(jsonschema.Draft7Validator(schema).iter_errors(instance), key=lambda e: list(e.path))
    for error in errors:
        print("/".join(str(p) for p in error.path) or "(body)", ":", error.message)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
