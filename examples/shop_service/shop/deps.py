from fastapi import Depends, Header, HTTPException
from fastapi.security import OAuth2PasswordBearer

from .services.db import Session, open_session

oauth2_scheme = OAuth2PasswordBearer(tokenUrl="token")


def get_db() -> Session:
    """Yield a database session for one request."""
    session = open_session()
    try:
        yield session
    finally:
        session.close()


async def get_current_user(token: str = Depends(oauth2_scheme), db: Session = Depends(get_db)):
    """Resolve the bearer token to a user or fail with 401."""
    user = db.find_user_by_token(token)
    if user is None:
        raise HTTPException(status_code=401, detail="Not authenticated")
    return user


def require_admin(user=Depends(get_current_user)):
    if not user.is_admin:
        raise HTTPException(status_code=403, detail="Forbidden")
    return user


def request_id(x_request_id: str = Header(default="")) -> str:
    return x_request_id
