"""Every answer of /api/v1 that the service tests get through `requests` is checked against the
hand-kept OpenAPI document (apps/mirtod/openapi.json): its path, method and status must be there,
and a JSON body must match the schema for them (JSON Schema 2020-12, as OpenAPI 3.1 has it)."""

import json
import os
import re
import threading
import urllib.parse

import jsonschema

SOURCE_DIR = os.path.join(os.path.dirname(__file__), "..", "..")
DOCUMENT_PATH = os.path.join(SOURCE_DIR, "apps", "mirtod", "openapi.json")
PREFIX = "/api/v1"


class Checker:
    def __init__(self, path=DOCUMENT_PATH):
        with open(path, encoding="utf-8") as f:
            self.document = json.load(f)
        jsonschema.Draft202012Validator.check_schema({"$defs": self.document["components"]["schemas"]})
        self.routes = []
        for template, item in self.document["paths"].items():
            pattern = "^" + re.sub(r"\\\{[^}]+\\\}", "[^/]+", re.escape(PREFIX + template)) + "$"
            # Fixed paths before templated ones: /journal/{id} must not take /journal.
            self.routes.append((template.count("{"), re.compile(pattern), template, item))
        self.routes.sort(key=lambda r: r[0])
        self.lock = threading.Lock()
        self.faults = []
        self.checked = 0

    def schema_for(self, response_spec):
        while "$ref" in response_spec:
            name = response_spec["$ref"].rsplit("/", 1)[-1]
            response_spec = self.document["components"]["responses"][name]
        content = response_spec.get("content", {}).get("application/json")
        return None if content is None else content["schema"]

    def fault(self, method, path, status, text):
        with self.lock:
            self.faults.append(f"{method} {path} -> {status}: {text}")

    def check(self, method, url, status, content_type, body):
        path = urllib.parse.urlsplit(url).path
        if not (path == PREFIX or path.startswith(PREFIX + "/")):
            return None
        method = method.lower()
        if method == "options":
            return None  # a browser's CORS preflight, answered before any route: no operation of the API
        route = next((r for r in self.routes if r[1].match(path)), None)
        if route is None:
            operation = {"responses": {"404": {"$ref": "#/components/responses/NotFound"}}}
        elif method not in route[3]:
            operation = {"responses": {"405": {"$ref": "#/components/responses/MethodNotAllowed"}}}
        else:
            operation = route[3][method]
        responses = operation["responses"]
        # "default" describes the errors no operation lists (a 500, say); a success must be listed.
        described = responses.get(str(status)) or (responses.get("default") if status >= 400 else None)
        if described is None:
            return self.fault(method, path, status, "status not in the document")
        schema = self.schema_for(described)
        with self.lock:
            self.checked += 1
        if schema is None or not body or method == "head":
            return None
        if not content_type.startswith("application/json"):
            return self.fault(method, path, status, f"Content-Type {content_type!r}, the document says JSON")
        try:
            value = json.loads(body)
        except ValueError as e:
            return self.fault(method, path, status, f"not JSON: {e}")
        # The schema's references point into the document's components: resolved from a root that has them.
        root = dict(schema, components=self.document["components"])
        errors = sorted(jsonschema.Draft202012Validator(root).iter_errors(value), key=lambda e: list(e.path))
        if errors:
            return self.fault(method, path, status, "; ".join(
                f"{'/'.join(map(str, e.absolute_path)) or '(body)'}: {e.message}" for e in errors[:5]))
        return None
