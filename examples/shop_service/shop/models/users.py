from pydantic import BaseModel


class UserOut(BaseModel):
    id: int
    email: str
    is_admin: bool = False
