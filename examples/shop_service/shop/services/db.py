class Session:
    """A toy database session."""

    def __init__(self):
        self.rows = {}

    def find_user_by_token(self, token):
        return self.rows.get(("token", token))

    def add(self, row):
        self.rows[id(row)] = row

    def close(self):
        self.rows.clear()


def open_session() -> Session:
    return Session()
