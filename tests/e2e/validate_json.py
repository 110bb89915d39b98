#!/usr/bin/env python3
"""validate_json.py SCHEMA INSTANCE...: exit 0 when every INSTANCE (a JSON
file) is valid under the JSON Schema (draft 7) in SCHEMA; otherwise print
every violation with its file and path and exit 1."""
import json
import sys

import jsonschema


def main(schema_path, instance_paths):
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)
    failed = False
    for instance_path in instance_paths:
        with open(instance_path, encoding="utf-8") as f:
            instance = json.load(f)
        for error in sorted(validator.iter_errors(instance), key=lambda e: list(e.path)):
            print(instance_path, "/".join(str(p) for p in error.path) or "(body)", ":", error.message)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
