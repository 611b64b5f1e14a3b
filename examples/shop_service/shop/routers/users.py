from fastapi import APIRouter, Depends

from ..deps import get_current_user
from ..models.users import UserOut

router = APIRouter(prefix="/users")


@router.get("/me", response_model=UserOut)
async def read_me(user=Depends(get_current_user)):
    """The signed-in user."""
    return UserOut(id=user.id, email=user.email)
