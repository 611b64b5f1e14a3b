"""Request dependencies: the database session and the current user."""
from fastapi import Depends, HTTPException, Security
from fastapi.security import OAuth2PasswordBearer
from jose import jwt

from app.core.settings import settings
from app.db import session_factory

oauth2_scheme = OAuth2PasswordBearer(tokenUrl="/auth/token")


def get_db():
    session = session_factory()()
    try:
        yield session
    finally:
        session.close()


def get_current_user(token: str = Depends(oauth2_scheme), db=Depends(get_db)):
    try:
        claims = jwt.decode(token, settings.secret_key(), algorithms=["HS256"])
    except Exception:
        raise HTTPException(status_code=401, detail="invalid token")
    return db.get("users", claims["sub"])


def require_admin(user=Security(get_current_user, scopes=["admin"])):
    if "admin" not in user.roles:
        raise HTTPException(status_code=403, detail="admins only")
    return user
